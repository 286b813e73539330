// Child processes started from an argument vector, never through a shell, so
// no byte of an argument can end it or run anything; and the one quoting
// helper for the places where a shell command line must be built.
// Every child runs in a process group of its own (the group's id is the
// child's pid), so that a deadline ends it together with whatever it started:
// a shell's background job or the other members of a pipeline.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.h"

// Where the child's standard error goes.
enum class child_stderr {
    join,     // into the same pipe as standard output
    discard,  // to /dev/null
    inherit,  // wherever ours goes
};

// At a deadline the child's group gets SIGTERM, and SIGKILL this much later.
constexpr int CHILD_KILL_GRACE_MS = 1000;
// The deadline of child_run when its caller names none.
constexpr int CHILD_DEFAULT_TIMEOUT_MS = 60000;
// child_read's result when the deadline passed before anything came.
constexpr ssize_t CHILD_READ_TIMED_OUT = -2;

// A started child: its process id and the read end of its standard output.
struct child_process {
    pid_t pid = -1;
    unique_fd out;
};

// Starts argv[0] (searched on PATH) with standard input from /dev/null and
// standard output on a pipe; signal dispositions and mask are reset to the
// defaults, so a server that ignores SIGPIPE does not pass that on.
// Nothing when the pipe cannot be made or the program cannot be started.
std::optional<child_process> child_start(const std::vector<std::string>& argv, child_stderr err);

// Reads up to n bytes of the child's output, waiting no later than deadline
// (a monotonic_ms() reading). Bytes read, 0 at the end of the output, -1 on
// an error, CHILD_READ_TIMED_OUT when the deadline passed first.
ssize_t child_read(child_process& child, void* buf, size_t n, int64_t deadline);

// Waits for the child without a deadline, closing its pipe first if still
// open: only for a child that has been told to end (killed). Returns the raw
// wait status, or -1 when it cannot be waited for.
int child_wait(child_process& child);

// Waits for the child, closing its pipe first, until deadline; a child still
// running then is stopped with its group (child_stop) and *timed_out, when
// given, is set. Returns the raw wait status, or -1.
int child_wait_until(child_process& child, int64_t deadline, bool* timed_out = nullptr);

// Ends the child's whole process group: SIGTERM, then SIGKILL to what is
// left of the group after CHILD_KILL_GRACE_MS, and reaps the child. Returns
// the raw wait status, or -1.
int child_stop(child_process& child);

// How a child that was run to its end (or to its deadline) ended.
struct child_result {
    int status = -1;         // raw wait status
    bool timed_out = false;  // the deadline passed and the child's group was stopped
};

// Runs a child to its end, or to timeout_ms after its start, handing each
// piece of its standard output to on_output as it arrives, so that the
// caller decides what to keep. At the deadline the child's group is stopped.
// Nothing when the child cannot be started.
std::optional<child_result> child_stream(
    const std::vector<std::string>& argv, child_stderr err, int timeout_ms,
    const std::function<void(const char* data, size_t size)>& on_output);

struct child_output {
    int status = -1;         // raw wait status
    std::string output;      // at most max_output bytes; the rest is read and dropped
    bool timed_out = false;  // the deadline passed and the child's group was stopped
};

// Runs a child to its end, or to timeout_ms after its start, and collects its
// standard output. At the deadline the child's group is stopped; what it
// printed until then is kept.
std::optional<child_output> child_run(const std::vector<std::string>& argv, child_stderr err,
                                      size_t max_output, int timeout_ms = CHILD_DEFAULT_TIMEOUT_MS);

// Quotes text as one word for the POSIX shell: 'it'\''s'.
std::string shell_quote(std::string_view text);
