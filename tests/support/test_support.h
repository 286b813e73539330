// Small helpers shared by the test programs: a pseudo-terminal pair, a
// temporary directory removed on scope exit, and polling with a deadline.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "unique_fd.h"

// The master side of a fresh pseudo-terminal and the path of its slave side.
struct pty_pair {
    unique_fd master;
    std::string slave_path;
};
std::optional<pty_pair> open_pty_pair();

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
std::string read_file(const std::string& path);

// Polls pred every few milliseconds until it holds or the timeout passes.
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
