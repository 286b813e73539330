#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace {

// Owns the posix_spawn attribute and file-action objects.
struct spawn_setup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    spawn_setup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~spawn_setup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    spawn_setup(const spawn_setup&) = delete;
    spawn_setup& operator=(const spawn_setup&) = delete;
};

}  // namespace

std::optional<child_process> child_start(const std::vector<std::string>& argv, child_stderr err) {
    if (argv.empty()) return std::nullopt;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    unique_fd read_end(fds[0]);
    unique_fd write_end(fds[1]);

    spawn_setup s;
    posix_spawn_file_actions_addopen(&s.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&s.actions, write_end.get(), STDOUT_FILENO);
    if (err == child_stderr::join) {
        posix_spawn_file_actions_adddup2(&s.actions, write_end.get(), STDERR_FILENO);
    } else if (err == child_stderr::discard) {
        posix_spawn_file_actions_addopen(&s.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&s.attr, &all);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &s.actions, &s.attr, args.data(), environ) != 0) {
        return std::nullopt;
    }
    child_process child;
    child.pid = pid;
    child.out = std::move(read_end);
    return child;
}

int child_wait(child_process& child) {
    child.out.reset();
    if (child.pid <= 0) return -1;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(child.pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    child.pid = -1;
    return r < 0 ? -1 : status;
}

std::optional<child_output> child_run(const std::vector<std::string>& argv, child_stderr err,
                                      size_t max_output) {
    std::optional<child_process> child = child_start(argv, err);
    if (!child) return std::nullopt;
    child_output result;
    char buf[4096];
    for (;;) {
        ssize_t n = read(child->out.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        size_t room = max_output - result.output.size();
        result.output.append(buf, static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room);
    }
    result.status = child_wait(*child);
    return result;
}

std::string shell_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}
