#include "capture_server.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "base64.h"
#include "json_reader.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kStartTimeout = 10s;
constexpr size_t kRecordTokens = 512;

std::string decoded(const std::string& b64) {
    return base64_decode(b64.c_str(), b64.size()).value_or("");
}

std::string string_of(const std::string& line, const char* key) {
    return jr_find_string(line.c_str(), key).value_or("");
}

// The members of the object "fields" of one record line.
std::map<std::string, std::string> fields_of(const std::string& line) {
    std::map<std::string, std::string> out;
    std::vector<jr_token> tokens(kRecordTokens);
    size_t count = 0;
    if (jr_tokenize(line.c_str(), line.size(), 0, tokens.data(), tokens.size(), &count) < 0) {
        return out;
    }
    size_t n = std::min(count, tokens.size());
    for (size_t i = 1; i < n; i++) {
        const jr_token& t = tokens[i];
        if (t.type != JR_OBJECT || line.compare(t.key_start, t.key_length, "fields") != 0 ||
            t.key_length != 6) {
            continue;
        }
        for (size_t m = t.first_child; m != 0 && m < n; m = tokens[m].next_sibling) {
            const jr_token& member = tokens[m];
            std::string key = line.substr(member.key_start, member.key_length);
            std::string value = line.substr(member.start, member.length);
            out[key] = value.rfind('=', 0) == 0 ? value : decoded(value);
        }
        break;
    }
    return out;
}

}  // namespace

capture_server::capture_server(const capture_options& options) {
    std::vector<std::string> argv = {
        "/usr/bin/python3", MT_CAPTURE_SERVER,   "--port-file", dir_.file("port"),
        "--record",         dir_.file("record"), "--status",    std::to_string(options.status)};
    if (options.answer_bytes >= 0) {
        argv.insert(argv.end(), {"--answer-bytes", std::to_string(options.answer_bytes)});
    }
    if (!options.fail_file.empty()) argv.insert(argv.end(), {"--fail-file", options.fail_file});
    if (options.trickle) argv.emplace_back("--trickle");
    if (!options.hold_file.empty()) argv.insert(argv.end(), {"--hold-file", options.hold_file});
    argv.insert(argv.end(), {"--answers", dir_.file("answers")});
    answer_next(options.answers);
    child_ = child_start(argv, child_stderr::inherit);
    if (!child_) return;
    std::string port_file = dir_.file("port");
    pid_t pid = child_->pid;
    int status = 0;
    bool exited = false;
    wait_until(
        [&] {
            if (access(port_file.c_str(), F_OK) == 0) return true;
            exited = waitpid(pid, &status, WNOHANG) == pid;
            return exited;
        },
        kStartTimeout);
    if (exited) {
        child_->pid = -1;
        return;
    }
    if (access(port_file.c_str(), F_OK) == 0) {
        port_ = static_cast<uint16_t>(std::stoi(read_file(port_file)));
    }
}

capture_server::~capture_server() {
    if (child_ && child_->pid > 0) child_stop(*child_);
}

std::string capture_server::url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<captured_request> capture_server::requests() const {
    std::vector<captured_request> out;
    std::string record = dir_.file("record");
    if (access(record.c_str(), F_OK) != 0) return out;
    std::istringstream lines(read_file(record));
    for (std::string line; std::getline(lines, line);) {
        captured_request r;
        r.method = string_of(line, "method");
        r.path = string_of(line, "path");
        r.content_type = string_of(line, "content_type");
        r.headers = string_of(line, "headers");
        r.body = decoded(string_of(line, "body"));
        r.json_error = string_of(line, "json_error");
        r.fields = fields_of(line);
        int status = 0;
        jr_find_int(line.c_str(), "status", 0, &status);
        r.status = status;
        r.time = strtod(jr_find_raw(line.c_str(), "time").value_or("0").c_str(), nullptr);
        out.push_back(std::move(r));
    }
    return out;
}

void capture_server::answer_next(const std::vector<capture_answer>& answers) const {
    std::string lines;
    for (const capture_answer& a : answers) {
        std::string b64 = base64_encode(a.body.data(), a.body.size()).value_or("");
        b64.erase(std::remove(b64.begin(), b64.end(), '\n'), b64.end());  // one line each
        lines += std::to_string(a.status) + " " + b64 + "\n";
    }
    // Renamed into place, so the server never reads half a file.
    std::string tmp = dir_.file("answers.next");
    write_file(tmp, lines);
    rename(tmp.c_str(), dir_.file("answers").c_str());
}

bool capture_server::wait_for_requests(size_t n, std::chrono::milliseconds timeout) const {
    return wait_until([&] { return requests().size() >= n; }, timeout);
}

uint16_t unused_loopback_port() {
    unique_fd listener = loopback_listener();
    return listener ? local_port(listener.get()) : 0;
}
