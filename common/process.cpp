#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "clock.h"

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
    posix_spawnattr_setpgroup(&s.attr, 0);
    posix_spawnattr_setflags(
        &s.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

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

ssize_t child_read(child_process& child, void* buf, size_t n, int64_t deadline) {
    for (;;) {
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) return CHILD_READ_TIMED_OUT;
        pollfd p{child.out.get(), POLLIN, 0};
        int r = poll(&p, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) return CHILD_READ_TIMED_OUT;
        ssize_t got = read(child.out.get(), buf, n);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return got;
    }
}

namespace {

// One non-blocking look: 1 with *status when the child has been reaped, 0
// while it runs, -1 when it cannot be waited for.
int reap_now(pid_t pid, int* status) {
    for (;;) {
        pid_t r = waitpid(pid, status, WNOHANG);
        if (r == pid) return 1;
        if (r == 0) return 0;
        if (errno != EINTR) return -1;
    }
}

// Polls until the child is reaped or the deadline passes; the pause grows
// from one millisecond, since a child that closed its output usually ends at
// once. 1 reaped, 0 still running at the deadline, -1 error.
int reap_until(pid_t pid, int* status, int64_t deadline) {
    long pause_ms = 1;
    for (;;) {
        int r = reap_now(pid, status);
        if (r != 0) return r;
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) return 0;
        sleep_ms(pause_ms < left ? pause_ms : static_cast<long>(left));
        if (pause_ms < 50) pause_ms *= 2;
    }
}

}  // namespace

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

int child_wait_until(child_process& child, int64_t deadline, bool* timed_out) {
    child.out.reset();
    if (child.pid <= 0) return -1;
    int status = 0;
    int r = reap_until(child.pid, &status, deadline);
    if (r == 0) {
        if (timed_out) *timed_out = true;
        return child_stop(child);
    }
    child.pid = -1;
    return r < 0 ? -1 : status;
}

int child_stop(child_process& child) {
    child.out.reset();
    if (child.pid <= 0) return -1;
    pid_t group = child.pid;
    if (kill(-group, SIGTERM) != 0) kill(child.pid, SIGTERM);
    int status = 0;
    int r = reap_until(child.pid, &status, monotonic_ms() + CHILD_KILL_GRACE_MS);
    // Members that ignore SIGTERM, or that outlive the child (a background
    // job holding the output pipe), go now; the group id stays theirs while
    // any member lives, so this reaches nobody else.
    kill(-group, SIGKILL);
    if (r == 0) {
        kill(child.pid, SIGKILL);
        pid_t w;
        do {
            w = waitpid(child.pid, &status, 0);
        } while (w < 0 && errno == EINTR);
        r = w < 0 ? -1 : 1;
    }
    child.pid = -1;
    return r < 0 ? -1 : status;
}

std::optional<child_result> child_stream(
    const std::vector<std::string>& argv, child_stderr err, int timeout_ms,
    const std::function<void(const char* data, size_t size)>& on_output) {
    int64_t deadline = monotonic_ms() + timeout_ms;
    std::optional<child_process> child = child_start(argv, err);
    if (!child) return std::nullopt;
    child_result result;
    char buf[4096];
    for (;;) {
        ssize_t n = child_read(*child, buf, sizeof buf, deadline);
        if (n == CHILD_READ_TIMED_OUT) {
            result.timed_out = true;
            result.status = child_stop(*child);
            return result;
        }
        if (n <= 0) break;
        on_output(buf, static_cast<size_t>(n));
    }
    result.status = child_wait_until(*child, deadline, &result.timed_out);
    return result;
}

std::optional<child_output> child_run(const std::vector<std::string>& argv, child_stderr err,
                                      size_t max_output, int timeout_ms) {
    child_output out;
    std::optional<child_result> ran =
        child_stream(argv, err, timeout_ms, [&out, max_output](const char* data, size_t n) {
            size_t room = max_output - out.output.size();
            out.output.append(data, n < room ? n : room);
        });
    if (!ran) return std::nullopt;
    out.status = ran->status;
    out.timed_out = ran->timed_out;
    return out;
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
