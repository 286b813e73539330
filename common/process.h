// Child processes started from an argument vector, never through a shell, so
// no byte of an argument can end it or run anything; and the one quoting
// helper for the places where a shell command line must be built.
#pragma once

#include <sys/types.h>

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

// Waits for the child, closing its pipe first if still open. Returns the raw
// wait status, or -1 when it cannot be waited for.
int child_wait(child_process& child);

struct child_output {
    int status = -1;     // raw wait status
    std::string output;  // at most max_output bytes; the rest is read and dropped
};

// Runs a child to its end and collects its standard output.
std::optional<child_output> child_run(const std::vector<std::string>& argv, child_stderr err,
                                      size_t max_output);

// Quotes text as one word for the POSIX shell: 'it'\''s'.
std::string shell_quote(std::string_view text);
