// The push services' stand-in for C++ tests: runs capture_server.py (see its
// usage) on 127.0.0.1 and reads back what it recorded. The process is
// stopped when the object goes, on every path out of a test.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process.h"
#include "test_support.h"

struct captured_request {
    std::string method;
    std::string path;
    std::string content_type;
    std::string headers;     // every header, "Name: value" and a new line each
    std::string body;        // the raw bytes
    std::string json_error;  // empty when the body decoded as JSON
    // Every leaf of the decoded body by its path ("content.post.zh_cn.title"):
    // a string as its UTF-8 bytes, anything else as "=" and its JSON text.
    std::map<std::string, std::string> fields;
    int status = 0;   // what the server answered
    double time = 0;  // when it came, in seconds of the server's monotonic clock
};

// One answer of the stand-in service: an HTTP status and the exact body.
struct capture_answer {
    int status = 200;
    std::string body;
};

struct capture_options {
    int status = 200;
    long answer_bytes = -1;               // -1: the success document of the path's service
    std::vector<capture_answer> answers;  // the first answers, in order
    std::string fail_file;                // a file holding how many posts still fail with 500
    bool trickle = false;                 // one byte a second, never ending
    std::string hold_file;  // while this file exists, each request is held open after recording
};

class capture_server {
  public:
    explicit capture_server(const capture_options& options = {});
    ~capture_server();
    capture_server(const capture_server&) = delete;
    capture_server& operator=(const capture_server&) = delete;

    bool running() const { return port_ != 0; }
    uint16_t port() const { return port_; }
    std::string url() const;  // http://127.0.0.1:PORT
    std::vector<captured_request> requests() const;
    // The next requests get these answers, in order (replacing any not yet
    // given); after them, the service's success again.
    void answer_next(const std::vector<capture_answer>& answers) const;
    // Polls until at least n requests are recorded.
    bool wait_for_requests(size_t n, std::chrono::milliseconds timeout) const;

  private:
    temp_dir dir_;
    std::optional<child_process> child_;
    uint16_t port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (bound, then closed again).
uint16_t unused_loopback_port();
