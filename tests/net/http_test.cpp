// The static file server as a client meets it: the real serve loop in a child
// process on 127.0.0.1, driven by raw sockets and by curl.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_static.h"
#include "process.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// The server answers every request within its own time-outs (5 s for a
// request, 10 s for a stalled reply); this only catches a server that hangs.
constexpr auto REPLY_DEADLINE = 30s;

std::string ok_reply(const std::string& type, const std::string& body, bool head = false) {
    return "HTTP/1.1 200 OK\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
           (head ? "" : body);
}

std::string error_reply(int status, const std::string& reason, const std::string& type,
                        const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
           "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\nCache-Control: no-cache\r\n\r\n" + body;
}

const std::string NOT_FOUND_GET =
    error_reply(404, "Not Found", "text/html; charset=utf-8", "<h1>404 Not Found</h1>");
const std::string NOT_FOUND_HEAD = error_reply(404, "Not Found", "text/plain", "");
const std::string FORBIDDEN = error_reply(403, "Forbidden", "text/plain", "Forbidden");
const std::string NOT_ALLOWED =
    error_reply(405, "Method Not Allowed", "text/plain", "Only GET/HEAD allowed");
const std::string BAD_REQUEST = error_reply(400, "Bad Request", "text/plain", "Bad Request");

// The server as a child process, stopped and reaped on every path.
struct server_process {
    child_process child;
    int port = 0;
    std::string banner;
    server_process() = default;
    server_process(const server_process&) = delete;
    server_process& operator=(const server_process&) = delete;
    ~server_process() {
        if (child.pid > 0) {
            kill(child.pid, SIGKILL);
            child_wait(child);
        }
    }
};

bool start_server(const std::string& root, server_process& server) {
    auto child =
        child_start(target_command({HTTP_DRIVER, "127.0.0.1", "0", root}), child_stderr::join);
    if (!child) return false;
    server.child = std::move(*child);
    server.banner = read_until(
        server.child.out.get(),
        [](const std::string& s) { return s.find('\n') != std::string::npos; }, 10s);
    if (sscanf(server.banner.c_str(),
               "HTTP Server is running: http://127.0.0.1:%d (root=", &server.port) != 1) {
        return false;
    }
    return true;
}

void send_text(int fd, const std::string& text) {
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

struct reply {
    std::string bytes;
    bool closed = false;  // the server ended the connection
};

reply read_to_end(int fd) {
    reply r;
    auto deadline = std::chrono::steady_clock::now() + REPLY_DEADLINE;
    std::vector<char> buf(1 << 16);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) {
            r.closed = true;
            break;
        }
        r.bytes.append(buf.data(), static_cast<size_t>(n));
    }
    return r;
}

// Sends the request in pieces, each its own segment, with a pause between.
reply ask(int port, const std::vector<std::string>& pieces) {
    unique_fd fd = loopback_connect(port);
    if (!fd) return {};
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) std::this_thread::sleep_for(50ms);
        send_text(fd.get(), pieces[i]);
    }
    return read_to_end(fd.get());
}

reply ask(int port, const std::string& request) {
    return ask(port, std::vector<std::string>{request});
}

std::string patterned(size_t size) {
    std::string text(size, '\0');
    uint32_t x = 12345;
    for (char& c : text) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 16);
    }
    return text;
}

class HttpServer : public ::testing::Test {
  protected:
    static constexpr const char* INDEX = "<!doctype html><p>home</p>\n";
    static constexpr const char* SUB_INDEX = "<p>sub</p>\n";
    static constexpr const char* STYLE = "body { color: red; }\n";
    static constexpr const char* SECRET = "outside the root\n";

    void SetUp() override {
        root = dir.file("web");
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root + "/empty").c_str(), 0755), 0);
        write_file(root + "/index.html", INDEX);
        write_file(root + "/sub/index.html", SUB_INDEX);
        write_file(root + "/style.css", STYLE);
        write_file(root + "/LOGO.PNG", "\x89PNG\r\n");
        write_file(root + "/README", "plain");
        write_file(root + "/a..b.js", "var x;");
        write_file(root + "/%2e%2e", "a name, not a way up");
        ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0644), 0);
        write_file(dir.file("secret.txt"), SECRET);
        ASSERT_TRUE(start_server(root, server)) << "server did not start: " << server.banner;
    }

    temp_dir dir;
    std::string root;
    server_process server;
};

TEST(HttpMimeType, ChosenByLastExtensionWithoutRegardToCase) {
    const struct {
        const char* path;
        const char* type;
    } cases[] = {
        {"./web/index.html", "text/html; charset=utf-8"},
        {"x.HTM", "text/html; charset=utf-8"},
        {"x.css", "text/css"},
        {"x.Js", "application/javascript"},
        {"x.json", "application/json"},
        {"x.svg", "image/svg+xml"},
        {"x.PNG", "image/png"},
        {"x.jpg", "image/jpeg"},
        {"x.JPEG", "image/jpeg"},
        {"x.gif", "image/gif"},
        {"x.ico", "image/x-icon"},
        {"x.tar.gz", "application/octet-stream"},
        {"x.html.bak", "application/octet-stream"},
        {"x.jsx", "application/octet-stream"},
        {"./web/README", "application/octet-stream"},
        {"noext", "application/octet-stream"},
        {"", "application/octet-stream"},
        {"x.", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_STREQ(http_mime_type(c.path), c.type) << c.path;
}

TEST_F(HttpServer, AnswersEachRequestExactlyAndCloses) {
    const std::string octet = "application/octet-stream";
    const std::string html = "text/html; charset=utf-8";
    const std::string secret = dir.file("secret.txt");
    const struct {
        std::string request;
        std::string expected;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", ok_reply(html, INDEX)},
        {"GET /?lang=en&up=../ HTTP/1.1\r\n\r\n", ok_reply(html, INDEX)},
        {"GET ?x HTTP/1.1\r\n\r\n", ok_reply(html, INDEX)},
        {"GET /sub/ HTTP/1.1\r\n\r\n", ok_reply(html, SUB_INDEX)},
        {"GET /sub HTTP/1.1\r\n\r\n", ok_reply(html, SUB_INDEX)},
        {"GET /sub/?q=1 HTTP/1.1\r\n\r\n", ok_reply(html, SUB_INDEX)},
        {"GET /style.css HTTP/1.0\r\n\r\n", ok_reply("text/css", STYLE)},
        {"GET /LOGO.PNG HTTP/1.1\r\n\r\n", ok_reply("image/png", "\x89PNG\r\n")},
        {"GET /README HTTP/1.1\r\n\r\n", ok_reply(octet, "plain")},
        {"GET /index.html HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", ok_reply(html, INDEX)},
        {"GET /style.css\n\n", ok_reply("text/css", STYLE)},
        {"HEAD /style.css HTTP/1.1\r\n\r\n", ok_reply("text/css", STYLE, true)},
        {"HEAD / HTTP/1.1\r\n\r\n", ok_reply(html, INDEX, true)},
        {"HEAD /sub HTTP/1.1\r\n\r\n", ok_reply(html, SUB_INDEX, true)},
        {"HEAD /missing.txt HTTP/1.1\r\n\r\n", NOT_FOUND_HEAD},
        {"GET /missing.txt HTTP/1.1\r\n\r\n", NOT_FOUND_GET},
        // A directory without its index, a FIFO: nothing to serve, nothing hangs.
        {"GET /empty/ HTTP/1.1\r\n\r\n", NOT_FOUND_GET},
        {"GET /empty HTTP/1.1\r\n\r\n", NOT_FOUND_GET},
        {"GET /pipe HTTP/1.1\r\n\r\n", NOT_FOUND_GET},
        {"HEAD /pipe HTTP/1.1\r\n\r\n", NOT_FOUND_HEAD},
        // Ways out of the root.
        {"GET /a..b.js HTTP/1.1\r\n\r\n", FORBIDDEN},
        {"GET /.. HTTP/1.1\r\n\r\n", FORBIDDEN},
        {"GET .. HTTP/1.1\r\n\r\n", FORBIDDEN},
        {"HEAD /sub/../../secret.txt HTTP/1.1\r\n\r\n", FORBIDDEN},
        {"GET /%2e%2e HTTP/1.1\r\n\r\n", ok_reply(octet, "a name, not a way up")},
        {"GET /%2e%2e/secret.txt HTTP/1.1\r\n\r\n", NOT_FOUND_GET},
        {"GET /" + secret + " HTTP/1.1\r\n\r\n", NOT_FOUND_GET},
        {"GET " + secret + " HTTP/1.1\r\n\r\n", NOT_FOUND_GET},
        {"GET //" + secret + " HTTP/1.1\r\n\r\n", NOT_FOUND_GET},
        {"GET http://localhost" + secret + " HTTP/1.1\r\n\r\n", NOT_FOUND_GET},
        // Methods and malformed request lines.
        {"get / HTTP/1.1\r\n\r\n", NOT_ALLOWED},
        {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", NOT_ALLOWED},
        {"OPTIONSX / HTTP/1.1\r\n\r\n", NOT_ALLOWED},
        {"GET\r\n\r\n", BAD_REQUEST},
        {"GET\r\nHost: x\r\n\r\n", BAD_REQUEST},
        {"\r\n\r\n", BAD_REQUEST},
        // Header lines past the buffer are not waited for: the request line
        // in the first 2047 bytes is answered.
        {"GET /style.css HTTP/1.1\r\nX-Long: " + std::string(3000, 'a') + "\r\n\r\n",
         ok_reply("text/css", STYLE)},
    };
    for (const auto& c : cases) {
        reply r = ask(server.port, c.request);
        EXPECT_EQ(r.bytes, c.expected) << "request: " << c.request.substr(0, 80);
        EXPECT_TRUE(r.closed) << "request: " << c.request.substr(0, 80);
    }
}

TEST_F(HttpServer, StreamsAFileLargerThanOneChunk) {
    const std::string body = patterned(3 * HTTP_CHUNK_SIZE + 123);
    write_file(root + "/big.bin", body);
    reply r = ask(server.port, "GET /big.bin HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(r.closed);
    EXPECT_TRUE(r.bytes == ok_reply("application/octet-stream", body))
        << "got " << r.bytes.size() << " bytes";
}

TEST_F(HttpServer, WaitsForARequestThatComesInPieces) {
    // The first piece alone would name "/sty", which does not exist.
    reply r = ask(server.port, {"GET /sty", "le.css HTTP/1.1\r\nHo", "st: x\r\n\r", "\n"});
    EXPECT_EQ(r.bytes, ok_reply("text/css", STYLE));
    EXPECT_TRUE(r.closed);
}

TEST_F(HttpServer, SilentClientDoesNotBlockTheNext) {
    unique_fd silent = loopback_connect(server.port);
    ASSERT_TRUE(silent);
    reply next = ask(server.port, "GET /style.css HTTP/1.1\r\n\r\n");
    EXPECT_EQ(next.bytes, ok_reply("text/css", STYLE));
    // In the end the silent client is dropped without a reply.
    reply dropped = read_to_end(silent.get());
    EXPECT_TRUE(dropped.closed);
    EXPECT_EQ(dropped.bytes, "");
}

TEST_F(HttpServer, StalledRequestDoesNotBlockTheNext) {
    // The server takes this one first and waits for the rest of it; when
    // none comes it answers what arrived and goes on to the next client.
    unique_fd stalled = loopback_connect(server.port);
    ASSERT_TRUE(stalled);
    send_text(stalled.get(), "GET /sty");
    reply next = ask(server.port, "GET /style.css HTTP/1.1\r\n\r\n");
    EXPECT_EQ(next.bytes, ok_reply("text/css", STYLE));
    reply first = read_to_end(stalled.get());
    EXPECT_EQ(first.bytes, NOT_FOUND_GET);
    EXPECT_TRUE(first.closed);
}

TEST_F(HttpServer, SlowClientsDoNotHoldAFastOne) {
    // More clients than the server serves at once, each sending one byte
    // and then nothing: the page must stay reachable while they wait.
    std::vector<unique_fd> slow;
    for (size_t i = 0; i < HTTP_MAX_CONNECTIONS + 8; ++i) {
        slow.push_back(loopback_connect(server.port));
        ASSERT_TRUE(slow.back());
        send_text(slow.back().get(), "G");
    }
    reply fast = ask(server.port, "GET /style.css HTTP/1.1\r\n\r\n");
    EXPECT_EQ(fast.bytes, ok_reply("text/css", STYLE));
    // Served beside them, not after them: none of them has an answer yet.
    for (const unique_fd& fd : slow) {
        char byte;
        EXPECT_LE(recv(fd.get(), &byte, 1, MSG_DONTWAIT), 0);
    }
    // To make room, the oldest were dropped without a reply.
    for (size_t i = 0; i < 8; ++i) {
        reply dropped = read_to_end(slow[i].get());
        EXPECT_TRUE(dropped.closed);
        EXPECT_EQ(dropped.bytes, "") << i;
    }
}

TEST_F(HttpServer, ClientThatStopsReadingDoesNotBlockTheNext) {
    // Far more than the socket buffers on both sides can hold.
    {
        unique_fd f(open((root + "/huge.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(f);
        ASSERT_EQ(ftruncate(f.get(), 64 << 20), 0);
    }
    unique_fd stalled = loopback_connect(server.port, 4096);
    ASSERT_TRUE(stalled);
    send_text(stalled.get(), "GET /huge.bin HTTP/1.1\r\n\r\n");
    reply next = ask(server.port, "GET /style.css HTTP/1.1\r\n\r\n");
    EXPECT_EQ(next.bytes, ok_reply("text/css", STYLE));
    EXPECT_TRUE(next.closed);
}

TEST_F(HttpServer, VanishingClientsDoNotEndTheServer) {
    const std::string body = patterned(4 << 20);
    write_file(root + "/big.bin", body);
    for (int i = 0; i < 5; ++i) {
        unique_fd fd = loopback_connect(server.port);
        ASSERT_TRUE(fd);
        send_text(fd.get(), "GET /big.bin HTTP/1.1\r\n\r\n");
        char some[1024];
        ASSERT_GT(recv(fd.get(), some, sizeof some, 0), 0);
        // Closing with unread data resets the connection mid-transfer.
    }
    reply r = ask(server.port, "GET /style.css HTTP/1.1\r\n\r\n");
    EXPECT_EQ(r.bytes, ok_reply("text/css", STYLE));
    int status = 0;
    EXPECT_EQ(waitpid(server.child.pid, &status, WNOHANG), 0) << "server ended";
}

TEST_F(HttpServer, CurlFetchesPagesAndFiles) {
    const std::string body = patterned(100000);
    write_file(root + "/data.bin", body);
    const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
    const std::string out = dir.file("out");
    const std::string format = "%{http_code} %{content_type} %{size_download}";
    const struct {
        std::vector<std::string> args;
        std::string summary;
        std::string body;
    } cases[] = {
        {{base + "/"}, "200 text/html; charset=utf-8 " + std::to_string(strlen(INDEX)), INDEX},
        {{base + "/sub?x=1"}, "200 text/html; charset=utf-8 11", SUB_INDEX},
        {{base + "/data.bin"}, "200 application/octet-stream 100000", body},
        {{base + "/nope.js"}, "404 text/html; charset=utf-8 22", "<h1>404 Not Found</h1>"},
        {{"-I", base + "/style.css"}, "200 text/css 0", ""},
        {{"-X", "DELETE", base + "/"}, "405 text/plain 21", "Only GET/HEAD allowed"},
        // curl resolves "..", so send it as written.
        {{"--path-as-is", base + "/sub/../index.html"}, "403 text/plain 9", "Forbidden"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"curl", "-s", "--max-time", "30", "-o", out, "-w", format};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = child_run(argv, child_stderr::join, 4096);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->output, c.summary) << c.args.back();
        if (c.args.front() != "-I") {
            EXPECT_TRUE(read_file(out) == c.body) << c.args.back();
        }
    }
    auto head = child_run({"curl", "-s", "-I", base + "/style.css"}, child_stderr::join, 4096);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->output, ok_reply("text/css", STYLE, true));
}

// What a browser holding many cookies for the router's address sends (the
// router's own web interface sets some): a head far over the 2047 bytes the
// server reads of a request.
std::string browser_request(const std::string& path) {
    std::string cookies;
    for (int i = 0; cookies.size() < 3072; ++i) {
        cookies += "sysauth_" + std::to_string(i) + "=" +
                   std::string(40, static_cast<char>('a' + i % 26)) + "; ";
    }
    return "GET " + path +
           " HTTP/1.1\r\nHost: 192.168.1.1:8001\r\n"
           "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0\r\n"
           "Accept: */*\r\nAccept-Encoding: gzip, deflate\r\n"
           "Accept-Language: zh-CN,zh;q=0.9,en;q=0.8\r\nCookie: " +
           cookies + "\r\nConnection: keep-alive\r\n\r\n";
}

struct fetched {
    std::string bytes;
    bool closed = false;  // an orderly end of the stream
    bool reset = false;   // the connection was reset: what was not yet read is lost
};

// One request, the client fast (the head in one write, the reply read as it
// comes) or slow (a small receive buffer, the head in pieces, the reply
// read a little at a time).
fetched fetch(int port, const std::string& request, bool slow) {
    fetched f;
    unique_fd fd = loopback_connect(port, slow ? 4096 : 0);
    if (!fd) return f;
    const size_t piece = slow ? 700 : request.size();
    for (size_t at = 0; at < request.size(); at += piece) {
        if (at > 0) std::this_thread::sleep_for(20ms);
        std::string part = request.substr(at, piece);
        if (send(fd.get(), part.data(), part.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(part.size())) {
            return f;
        }
    }
    auto deadline = std::chrono::steady_clock::now() + REPLY_DEADLINE;
    std::vector<char> buf(slow ? 1024 : 1 << 16);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd.get(), POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(fd.get(), buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            f.reset = errno == ECONNRESET;
            break;
        }
        if (n == 0) {
            f.closed = true;
            break;
        }
        f.bytes.append(buf.data(), static_cast<size_t>(n));
        if (slow) std::this_thread::sleep_for(2ms);
    }
    return f;
}

// A head over the part that is read is never answered with a reset: every
// file of the console's page arrives whole, byte for byte, and the stream
// ends in order, over a fast and over a slow connection.
TEST(HttpServerPage, LongHeadGetsEveryPageFileWhole) {
    server_process server;
    ASSERT_TRUE(start_server(WEB_DIR, server)) << server.banner;
    std::vector<std::string> files = dir_entries(WEB_DIR);
    ASSERT_GE(files.size(), 5u);
    ASSERT_GT(browser_request("/app.js").size(), HTTP_REQUEST_MAX + 1024);
    for (bool slow : {false, true}) {
        for (const std::string& name : files) {
            const std::string body = read_file(std::string(WEB_DIR) + "/" + name);
            fetched f = fetch(server.port, browser_request("/" + name), slow);
            const char* how = slow ? "slow" : "fast";
            EXPECT_FALSE(f.reset) << name << ", " << how;
            EXPECT_TRUE(f.closed) << name << ", " << how;
            EXPECT_EQ(f.bytes.size(), ok_reply(http_mime_type(name), body).size())
                << name << ", " << how;
            EXPECT_TRUE(f.bytes == ok_reply(http_mime_type(name), body)) << name << ", " << how;
        }
    }
    // The index through "/", as the browser asks first.
    fetched index = fetch(server.port, browser_request("/"), false);
    EXPECT_TRUE(index.closed && !index.reset);
    EXPECT_TRUE(index.bytes == ok_reply("text/html; charset=utf-8",
                                        read_file(std::string(WEB_DIR) + "/index.html")));
}

// What follows a head and is unread when the reply is queued is drained
// before the close, which would otherwise reset the connection and cut the
// reply short: a body, there already or still on its way, and a second
// request sent at once. A bare head gets its reply and an orderly end all
// the same. A fast client sends all in one write, a slow one in pieces.
TEST(HttpServerPage, WhatFollowsTheHeadNeverCutsTheReply) {
    server_process server;
    ASSERT_TRUE(start_server(WEB_DIR, server)) << server.banner;
    const std::string body = read_file(std::string(WEB_DIR) + "/app.js");
    const std::string head = "GET /app.js HTTP/1.1\r\nHost: 192.168.1.1:8001\r\n";
    struct {
        const char* name;
        std::string request;
        bool slow_too;  // a second request in pieces is pipelining, which browsers do not
    } cases[] = {
        {"bare head", head + "\r\n", true},
        {"body", head + "Content-Length: 16384\r\n\r\n" + std::string(16384, 'b'), true},
        {"second request", head + "\r\n" + browser_request("/index.html"), false},
    };
    for (const auto& c : cases) {
        for (bool slow : {false, true}) {
            if (slow && !c.slow_too) continue;
            const std::string what = std::string(c.name) + (slow ? ", slow" : ", fast");
            fetched f = fetch(server.port, c.request, slow);
            EXPECT_FALSE(f.reset) << what;
            EXPECT_TRUE(f.closed) << what;
            EXPECT_TRUE(f.bytes == ok_reply("application/javascript", body))
                << what << ": " << f.bytes.size() << " bytes";
        }
    }
}

TEST(HttpServe, ReportsAPortInUseAndReturns) {
    unique_fd taken = loopback_listener();
    ASSERT_TRUE(taken);

    temp_dir dir;
    auto r = child_run(target_command({HTTP_DRIVER, "127.0.0.1",
                                       std::to_string(local_port(taken.get())), dir.path()}),
                       child_stderr::join, 4096);
    ASSERT_TRUE(r);
    // The system's own text: glibc and musl word it differently.
    EXPECT_EQ(r->output, std::string("bind: ") + strerror(EADDRINUSE) + "\n");
    EXPECT_TRUE(WIFEXITED(r->status) && WEXITSTATUS(r->status) == 1);
}

}  // namespace
