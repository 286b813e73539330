// One of our programs started by an end-to-end test: its standard error
// joined to its output, the output read against deadlines, and the program
// stopped and its exit collected; killed and reaped on every path out of the
// test. The argument vector comes whole from the caller (target_command(),
// any namespace wrapper in front).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

struct program_options {
    std::vector<std::string> env;  // NAME=VALUE entries added to the program's environment
    std::string cwd;               // its working directory; empty: the test's own
};

class program_run {
  public:
    explicit program_run(const std::vector<std::string>& argv, const program_options& options = {});
    ~program_run();
    program_run(const program_run&) = delete;
    program_run& operator=(const program_run&) = delete;

    bool started() const { return child_.has_value(); }
    pid_t pid() const { return child_->pid; }

    // Reads output until it holds text anywhere (true) or the time is up.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout);
    // Reads output until text shows after what earlier calls matched; true
    // when it came, and the next call looks after it.
    bool next(const std::string& text, std::chrono::milliseconds timeout);
    // Sends signal (0: none, the program ends by itself), reads the rest of
    // the output for up to drain (less at its end), then waits up to timeout
    // for the exit. The raw wait status, or -1 when the program lingers.
    int stop(int signal, std::chrono::milliseconds drain, std::chrono::milliseconds timeout);

    const std::string& output() const { return output_; }

  private:
    std::optional<child_process> child_;
    std::string output_;
    size_t cursor_ = 0;
};

// The exit code of a wait status, or -1000 - status when it did not exit.
int exit_code(int status);
