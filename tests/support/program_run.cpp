#include "program_run.h"

#include <signal.h>
#include <sys/wait.h>

#include "test_support.h"

program_run::program_run(const std::vector<std::string>& argv, const program_options& options) {
    std::vector<std::string> full;
    if (!options.env.empty() || !options.cwd.empty()) {
        full.push_back("env");
        if (!options.cwd.empty()) {
            full.push_back("-C");
            full.push_back(options.cwd);
        }
        full.insert(full.end(), options.env.begin(), options.env.end());
    }
    full.insert(full.end(), argv.begin(), argv.end());
    child_ = child_start(full, child_stderr::join);
}

program_run::~program_run() {
    if (child_ && child_->pid > 0) {
        kill(child_->pid, SIGKILL);
        child_wait(*child_);
    }
}

bool program_run::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
    output_ += read_until(
        child_->out.get(),
        [&](const std::string& got) { return (output_ + got).find(text) != std::string::npos; },
        timeout);
    return output_.find(text) != std::string::npos;
}

bool program_run::next(const std::string& text, std::chrono::milliseconds timeout) {
    auto found = [&](const std::string& extra) {
        return (output_ + extra).find(text, cursor_) != std::string::npos;
    };
    if (!found("")) output_ += read_until(child_->out.get(), found, timeout);
    size_t at = output_.find(text, cursor_);
    if (at == std::string::npos) return false;
    cursor_ = at + text.size();
    return true;
}

int program_run::stop(int signal, std::chrono::milliseconds drain,
                      std::chrono::milliseconds timeout) {
    if (signal != 0) kill(child_->pid, signal);
    output_ += read_until(
        child_->out.get(), [](const std::string&) { return false; }, drain);
    int status = -1;
    pid_t pid = child_->pid;
    if (!wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, timeout)) return -1;
    child_->pid = -1;
    return status;
}

int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000 - status;
}
