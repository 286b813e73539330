// Small helpers shared by the test programs: a pseudo-terminal pair, a
// temporary directory removed on scope exit, and polling with a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "unique_fd.h"

// The master side of a fresh pseudo-terminal and the path of its slave side.
struct pty_pair {
    unique_fd master;
    std::string slave_path;
};
std::optional<pty_pair> open_pty_pair();

// Loopback TCP for tests of servers: a connected client socket (TCP_NODELAY;
// receive_buffer > 0 sets SO_RCVBUF before connecting), a listening socket on
// a free port, and the port a socket is bound to. Empty fd on failure.
unique_fd loopback_connect(uint16_t port, int receive_buffer = 0);
unique_fd loopback_listener();
uint16_t local_port(int fd);

// Reads from fd until pred(collected) holds or the timeout passes; returns what came.
std::string read_until(int fd, const std::function<bool(const std::string&)>& pred,
                       std::chrono::milliseconds timeout);

// A directory under $TMPDIR (or /tmp) that is removed with its contents.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& content);
// The names in a directory (without "." and ".."), sorted.
std::vector<std::string> dir_entries(const std::string& path);
std::string read_file(const std::string& path);

// Sets an environment variable for one scope; restores the old value (or its
// absence) when the scope ends, on every path out of a test.
class env_scope {
  public:
    env_scope(const char* name, const std::string& value);
    ~env_scope();
    env_scope(const env_scope&) = delete;
    env_scope& operator=(const env_scope&) = delete;

  private:
    std::string name_;
    std::optional<std::string> saved_;
};

// $PATH with dir in front of it.
std::string path_first(const std::string& dir);

// Milliseconds of the steady clock since start.
int64_t ms_since(std::chrono::steady_clock::time_point start);

// Polls pred every few milliseconds until it holds or the timeout passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

// True once pid is gone or only a zombie waiting for its new parent.
bool process_gone(pid_t pid);
// The live (not zombie) processes whose process group is pgid, from /proc.
std::vector<pid_t> group_members(pid_t pgid);
// The process group of pid, or -1 when it is gone.
pid_t process_group(pid_t pid);
// Live processes whose command line contains text, from /proc.
std::vector<pid_t> processes_running(const std::string& text);
