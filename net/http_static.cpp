#include "http_static.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "unique_fd.h"

namespace {

static_assert(HTTP_METHOD_MAX == 7 && HTTP_TARGET_MAX == 1023,
              "the request line is split with \"%7s %1023s\"");
static_assert(HTTP_REQUEST_MAX <= HTTP_DISCARD_CHUNK, "one read of the request fits the scan");

struct mime_entry {
    const char* extension;
    const char* type;
};
constexpr mime_entry MIME_TYPES[] = {
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".css", "text/css"},
    {".js", "application/javascript"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".ico", "image/x-icon"},
};
constexpr const char* MIME_DEFAULT = "application/octet-stream";

std::string cut(std::string text, size_t max) {
    if (text.size() > max) text.resize(max);
    return text;
}

// sendfile has no no-signal flag: the serving thread keeps SIGPIPE blocked,
// and a signal left pending by a vanished client is taken off here.
void discard_pending_sigpipe() {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    timespec no_wait{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &no_wait) == SIGPIPE) {
    }
}

// An error reply: header and body, queued as one piece.
std::string status_reply(int status, const char* reason, const char* content_type,
                         const char* body) {
    char header[HTTP_REPLY_HEADER_SIZE];
    size_t body_len = strlen(body);
    int n = snprintf(header, sizeof header,
                     "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
                     "Connection: close\r\nCache-Control: no-cache\r\n\r\n",
                     status, reason, content_type, static_cast<int>(body_len));
    if (n < 0) return std::string();
    std::string reply(header, std::min(static_cast<size_t>(n), sizeof header - 1));
    reply += body;
    return reply;
}

std::string ok_header(const std::string& path, long long size) {
    char header[HTTP_REPLY_HEADER_SIZE];
    int n = snprintf(header, sizeof header,
                     "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %lld\r\n"
                     "Connection: close\r\n\r\n",
                     http_mime_type(path), size);
    if (n < 0) return std::string();
    return std::string(header, std::min(static_cast<size_t>(n), sizeof header - 1));
}

enum class open_result { ok, not_found, no_size };

struct opened_file {
    open_result result = open_result::not_found;
    unique_fd fd;
    long long size = 0;
};

// Opens the file a request names. A directory stands for its index document.
// Only regular files are served: a FIFO would block the serving thread and a
// directory has no content, so both count as files that cannot be opened.
// The open never blocks and never takes a controlling terminal.
opened_file open_target(std::string& path, const std::string& index) {
    opened_file file;
    constexpr int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    file.fd.reset(open(path.c_str(), flags));
    if (!file.fd) return file;
    struct stat st {};
    if (fstat(file.fd.get(), &st) != 0) {
        file.result = open_result::no_size;
        return file;
    }
    if (S_ISDIR(st.st_mode)) {
        path = cut(path + "/" + index, HTTP_PATH_MAX);
        file.fd.reset(open(path.c_str(), flags));
        if (!file.fd) return file;
        if (fstat(file.fd.get(), &st) != 0) {
            file.result = open_result::no_size;
            return file;
        }
    }
    if (!S_ISREG(st.st_mode)) return file;
    if (st.st_size < 0) {
        file.result = open_result::no_size;
        return file;
    }
    file.result = open_result::ok;
    file.size = static_cast<long long>(st.st_size);
    return file;
}

std::string open_failure_reply(open_result result, bool head) {
    if (result == open_result::no_size) {
        return status_reply(500, "Internal Server Error", "text/plain", "");
    }
    if (head) return status_reply(404, "Not Found", "text/plain", "");
    return status_reply(404, "Not Found", "text/html; charset=utf-8", "<h1>404 Not Found</h1>");
}

bool has_blank_line(const char* buf, size_t len) {
    for (size_t i = 0; i + 1 < len; ++i) {
        if (buf[i] != '\n') continue;
        if (buf[i + 1] == '\n') return true;
        if (buf[i + 1] == '\r' && i + 2 < len && buf[i + 2] == '\n') return true;
    }
    return false;
}

using steady = std::chrono::steady_clock;

// One client connection of the serve loop. It first reads its request, then
// sends its reply: the queued bytes (a header, or a whole error reply), then
// the file's body if there is one. Each connection has its own deadline, so
// one slow client never holds up another.
struct http_connection {
    unique_fd fd;
    bool replying = false;
    bool draining = false;       // the reply is out: reading what follows until the client closes
    bool head_whole = false;     // the head's blank line arrived
    bool close_at_once = false;  // a whole head announcing no body: nothing is to follow
    size_t read_total = 0;       // bytes of the head read, those dropped included
    size_t drained = 0;          // bytes dropped after the reply
    char head_tail[3] = {};      // the last bytes read of the head, for a blank line that straddles
    size_t head_tail_len = 0;
    steady::time_point taken;     // when it was accepted: the oldest is dropped first
    steady::time_point deadline;  // request complete by then, or the reply moving again
    size_t request_len = 0;
    char request[HTTP_REQUEST_MAX + 1];
    std::string out;  // reply bytes still to send, from out_done
    size_t out_done = 0;
    unique_fd file;  // the body, when the reply has one
    off_t offset = 0;
    long long size = 0;
    bool copy_chunks = false;  // the kernel cannot send this file directly
};

enum class step {
    wait,  // more to do when the socket is ready
    sent,  // the whole reply is queued
    done,  // finished, or the client failed: close
};

// Notes the last bytes read (up to three) so that a blank line across two
// reads is seen.
void keep_tail(http_connection& c, const char* data, size_t n) {
    char joined[6];
    size_t len = 0;
    for (size_t i = 0; i < c.head_tail_len; ++i) joined[len++] = c.head_tail[i];
    for (size_t i = n > 3 ? n - 3 : 0; i < n; ++i) joined[len++] = data[i];
    size_t keep = len < 3 ? len : 3;
    memcpy(c.head_tail, joined + len - keep, keep);
    c.head_tail_len = keep;
}

// Whether a head line announces a body: its length, or its chunks.
bool announces_body(const char* head) {
    for (const char* line = head; line != nullptr; line = strchr(line, '\n')) {
        if (*line == '\n') ++line;
        if (strncasecmp(line, "Content-Length:", 15) == 0 ||
            strncasecmp(line, "Transfer-Encoding:", 18) == 0) {
            return true;
        }
    }
    return false;
}

// Decides the reply from what arrived and queues it.
void start_reply(http_connection& c, const http_server& server) {
    c.request[c.request_len] = '\0';
    c.replying = true;
    c.deadline = steady::now() + std::chrono::milliseconds(HTTP_SEND_TIMEOUT_MS);
    http_route route = http_route_request(c.request, server);
    // Only a GET or HEAD whose whole head was kept is known to bring no body.
    c.close_at_once = c.head_whole && c.read_total == c.request_len && route.status == 0 &&
                      !announces_body(c.request);
    switch (route.status) {
        case 0:
            break;
        case 400:
            c.out = status_reply(400, "Bad Request", "text/plain", "Bad Request");
            return;
        case 405:
            c.out = status_reply(405, "Method Not Allowed", "text/plain", "Only GET/HEAD allowed");
            return;
        default:
            c.out = status_reply(403, "Forbidden", "text/plain", "Forbidden");
            return;
    }
    opened_file file = open_target(route.path, server.index);
    if (file.result != open_result::ok) {
        c.out = open_failure_reply(file.result, route.head);
        return;
    }
    c.out = ok_header(route.path, file.size);
    if (!route.head && file.size > 0) {
        c.file = std::move(file.fd);
        c.size = file.size;
    }
}

// Reads what has arrived; the reply starts once the header's blank line has
// come, the client stopped sending, or HTTP_HEAD_MAX bytes were read. A
// request may arrive in any number of pieces; only its first
// HTTP_REQUEST_MAX bytes are kept, the rest of a longer head is dropped.
step read_some(http_connection& c, const http_server& server) {
    char dropped[HTTP_DISCARD_CHUNK];
    for (;;) {
        const bool keeping = c.request_len < HTTP_REQUEST_MAX;
        char* into = keeping ? c.request + c.request_len : dropped;
        size_t room = keeping ? HTTP_REQUEST_MAX - c.request_len : sizeof dropped;
        ssize_t n = recv(c.fd.get(), into, room, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return step::wait;
        if (n < 0) return step::done;
        if (n == 0) {
            if (c.request_len == 0) return step::done;  // nothing asked, nothing answered
            break;
        }
        size_t got = static_cast<size_t>(n);
        if (keeping) c.request_len += got;
        c.read_total += got;
        // The blank line may straddle two pieces: look at the three bytes before.
        char seen[3 + HTTP_DISCARD_CHUNK];
        memcpy(seen, c.head_tail, c.head_tail_len);
        memcpy(seen + c.head_tail_len, into, got);
        const bool blank = has_blank_line(seen, c.head_tail_len + got);
        keep_tail(c, into, got);
        c.head_whole = blank;
        if (blank || c.read_total >= HTTP_HEAD_MAX) break;
    }
    start_reply(c, server);
    return step::wait;
}

// Reads and drops what the client sends after the reply, so that closing
// never meets unread bytes (which would reset the connection and lose the
// reply in the client's kernel). done once the client has closed, fails, or
// sent more than HTTP_DRAIN_MAX.
step drain_some(http_connection& c) {
    char dropped[HTTP_DISCARD_CHUNK];
    for (;;) {
        ssize_t n = recv(c.fd.get(), dropped, sizeof dropped, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return step::wait;
        if (n <= 0) return step::done;
        c.drained += static_cast<size_t>(n);
        if (c.drained > HTTP_DRAIN_MAX) return step::done;
    }
}

// The reply is queued whole: the sending side is shut, so the client sees
// its end, and what it still sends is drained before the close.
void start_drain(http_connection& c) {
    c.replying = false;
    c.draining = true;
    c.file.reset();
    c.out = std::string();
    shutdown(c.fd.get(), SHUT_WR);
    c.deadline = steady::now() + std::chrono::milliseconds(HTTP_DRAIN_TIMEOUT_MS);
}

// Sends what the socket takes now. sent when the reply is complete, done
// when the client has failed; every bit of progress moves the deadline on.
step send_some(http_connection& c) {
    auto progressed = [&c] {
        c.deadline = steady::now() + std::chrono::milliseconds(HTTP_SEND_TIMEOUT_MS);
    };
    for (;;) {
        if (c.out_done < c.out.size()) {
            // With a body to follow, the kernel holds the header back so that
            // both leave in the same segment.
            int more = c.file && c.offset < c.size ? MSG_MORE : 0;
            ssize_t n = send(c.fd.get(), c.out.data() + c.out_done, c.out.size() - c.out_done,
                             more | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? step::wait : step::done;
            const bool full = static_cast<size_t>(n) < c.out.size() - c.out_done;
            c.out_done += static_cast<size_t>(n);
            progressed();
            // Less than offered: the socket is full, and another try would
            // only say so. Its readiness says when it takes more.
            if (full) return step::wait;
            continue;
        }
        // The body is exactly the size measured before the transfer (less if
        // the file shrinks meanwhile), so it always agrees with the header.
        if (!c.file || c.offset >= c.size) return step::sent;
        if (c.copy_chunks) {
            size_t want =
                static_cast<size_t>(std::min<long long>(HTTP_CHUNK_SIZE, c.size - c.offset));
            c.out.resize(want);
            ssize_t n = pread(c.file.get(), c.out.data(), want, c.offset);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return step::done;
            if (n == 0) return step::sent;  // the file shrank
            c.out.resize(static_cast<size_t>(n));
            c.out_done = 0;
            c.offset += n;
            continue;
        }
        size_t want = static_cast<size_t>(std::min<long long>(c.size - c.offset, 1LL << 30));
        ssize_t n = sendfile(c.fd.get(), c.file.get(), &c.offset, want);
        if (n > 0) {
            progressed();
            if (static_cast<size_t>(n) < want) return step::wait;  // full, as above
            continue;
        }
        if (n == 0) return step::sent;  // the file shrank
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return step::wait;
        if ((errno == EINVAL || errno == ENOSYS) && c.offset == 0) {
            c.copy_chunks = true;
            c.out.clear();
            c.out_done = 0;
            continue;
        }
        if (errno == EPIPE) discard_pending_sigpipe();
        return step::done;
    }
}

// Whether the connection can be closed as soon as its reply is queued: a
// request that brings no body came whole and nothing follows it, so closing
// resets nothing. Else what follows is drained first. A client that sends
// another request before reading this reply (pipelining, which browsers do
// not) may lose the reply's tail; waiting for every client's close instead
// cost a second wake-up for each request.
bool nothing_follows(const http_connection& c) {
    if (!c.close_at_once) return false;
    char next;
    ssize_t n = recv(c.fd.get(), &next, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

// One connection's next steps as far as its socket allows: wait (keep it)
// or done (close it).
step serve_some(http_connection& c, const http_server& server) {
    if (!c.replying && !c.draining && read_some(c, server) == step::done) return step::done;
    if (c.replying) {
        step sent = send_some(c);
        if (sent != step::sent) return sent;
        if (nothing_follows(c)) return step::done;
        start_drain(c);
    }
    if (c.draining) return drain_some(c);
    return step::wait;
}

// A system call's failure as the system's own error report words it.
std::string system_error_text(const char* call, int err) {
    return std::string(call) + ": " + strerror(err) + "\n";
}

void report(const http_server& server, const char* call, int err) {
    if (server.on_error) server.on_error(system_error_text(call, err));
}

bool resource_shortage(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

int ms_until(steady::time_point when, steady::time_point now) {
    if (when <= now) return 0;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::min<long long>(ms + 1, HTTP_SEND_TIMEOUT_MS));
}

// The oldest connection still sending its request, or end() when every
// connection is already being answered.
using connection_table = std::vector<std::unique_ptr<http_connection>>;
connection_table::iterator oldest_pending(connection_table& conns) {
    auto oldest = conns.end();
    for (auto it = conns.begin(); it != conns.end(); ++it) {
        if ((*it)->replying || (*it)->draining) continue;
        if (oldest == conns.end() || (*it)->taken < (*oldest)->taken) oldest = it;
    }
    return oldest;
}

// Whether a newcomer can be taken now: there is a free place, or one that
// a pending request can give up.
bool can_take(connection_table& conns) {
    return conns.size() < HTTP_MAX_CONNECTIONS || oldest_pending(conns) != conns.end();
}

// Takes every connection that is waiting. When the table is full, the
// oldest connection still sending its request makes room for the newcomer,
// so idle clients cannot lock the page out; when every connection is
// already being answered, newcomers wait in the kernel's queue.
void accept_waiting(int listener, connection_table& conns, const http_server& server) {
    while (can_take(conns)) {
        unique_fd fd(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd) {
            int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) return;
            report(server, "accept", err);
            if (resource_shortage(err)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(HTTP_ACCEPT_RETRY_PAUSE_MS));
            }
            return;
        }
        auto c = std::make_unique<http_connection>();
        c->fd = std::move(fd);
        c->taken = steady::now();
        c->deadline = c->taken + std::chrono::milliseconds(HTTP_REQUEST_TIMEOUT_MS);
        // The request has usually arrived with the connection: serve it now.
        if (serve_some(*c, server) == step::done) continue;
        if (conns.size() >= HTTP_MAX_CONNECTIONS) conns.erase(oldest_pending(conns));
        conns.push_back(std::move(c));
    }
}

// Serves every connection from one thread: a poll over the listener and
// the connections, each waiting for what its own phase needs.
[[noreturn]] void serve_loop(int listener, const http_server& server) {
    connection_table conns;
    std::vector<pollfd> fds;
    conns.reserve(HTTP_MAX_CONNECTIONS);
    fds.reserve(HTTP_MAX_CONNECTIONS + 1);
    for (;;) {
        auto now = steady::now();
        int timeout = -1;
        fds.clear();
        // A listener that cannot take anyone stays out of the poll, which
        // would otherwise report it ready again at once.
        fds.push_back(pollfd{can_take(conns) ? listener : -1, POLLIN, 0});
        for (const auto& c : conns) {
            fds.push_back(
                pollfd{c->fd.get(), static_cast<short>(c->replying ? POLLOUT : POLLIN), 0});
            int left = ms_until(c->deadline, now);
            if (timeout < 0 || left < timeout) timeout = left;
        }
        int ready = poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) {
            report(server, "poll", errno);
            std::this_thread::sleep_for(std::chrono::milliseconds(HTTP_ACCEPT_RETRY_PAUSE_MS));
            continue;
        }
        now = steady::now();
        // Connections first (fds[i + 1] is conns[i]), then newcomers, so
        // that the indices still agree while the table is walked.
        size_t kept = 0;
        for (size_t i = 0; i < conns.size(); ++i) {
            http_connection& c = *conns[i];
            bool keep = true;
            if (ready > 0 && fds[i + 1].revents != 0) {
                keep = serve_some(c, server) == step::wait;
            } else if (c.deadline <= now) {
                // A request that stopped arriving is answered as far as it
                // came; a reply the client stopped taking is abandoned, and
                // so is a client that neither closes nor stops sending.
                if (!c.replying && !c.draining && c.request_len > 0) {
                    start_reply(c, server);
                    keep = serve_some(c, server) == step::wait;
                } else {
                    keep = false;
                }
            }
            if (keep) conns[kept++] = std::move(conns[i]);
        }
        conns.resize(kept);
        if (ready > 0 && (fds[0].revents & POLLIN) != 0) accept_waiting(listener, conns, server);
    }
}

}  // namespace

void http_set_root(http_server& server, const char* root) {
    if (root == nullptr || *root == '\0') return;
    server.root = cut(root, HTTP_ROOT_MAX);
}

void http_set_index(http_server& server, const char* index) {
    if (index == nullptr || *index == '\0') return;
    server.index = cut(index, HTTP_INDEX_MAX);
}

http_route http_route_request(const char* request, const http_server& server) {
    http_route route;
    // Only the request line is split into words, so that a malformed line is
    // not completed with words from the header lines below it.
    const char* line_end = strchr(request, '\n');
    std::string line = line_end != nullptr ? std::string(request, line_end) : std::string(request);
    char method[HTTP_METHOD_MAX + 1] = "";
    char target[HTTP_TARGET_MAX + 1] = "";
    if (sscanf(line.c_str(), "%7s %1023s", method, target) < 2) {
        route.status = 400;
        return route;
    }
    route.head = strcmp(method, "HEAD") == 0;
    if (!route.head && strcmp(method, "GET") != 0) {
        route.status = 405;
        return route;
    }

    // Nothing is decoded, so "%2e%2e" names a file of that name and the ".."
    // test below is all that keeps a request inside the root; a leading "/"
    // only ever adds to a path that starts with the root.
    std::string_view target_path(target);
    target_path = target_path.substr(0, target_path.find('?'));
    if (target_path.empty() || target_path == "/") {
        route.path = server.root + "/" + server.index;
    } else {
        if (target_path.find("..") != std::string_view::npos) {
            route.status = 403;
            return route;
        }
        if (target_path.front() == '/') target_path.remove_prefix(1);
        route.path = server.root + "/";
        route.path += target_path;
        if (!target_path.empty() && target_path.back() == '/') route.path += server.index;
    }
    route.path = cut(std::move(route.path), HTTP_PATH_MAX);
    return route;
}

const char* http_mime_type(std::string_view path) {
    size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return MIME_DEFAULT;
    std::string_view extension = path.substr(dot);
    for (const mime_entry& entry : MIME_TYPES) {
        if (extension.size() == strlen(entry.extension) &&
            strncasecmp(extension.data(), entry.extension, extension.size()) == 0) {
            return entry.type;
        }
    }
    return MIME_DEFAULT;
}

http_listener http_listen(const char* address, int port, std::string* error) {
    http_listener out;
    auto fail = [&](const char* call) {
        if (error) *error = system_error_text(call, errno);
        out.fd.reset();
        return std::move(out);
    };
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(address, std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        if (error) *error = std::string("getaddrinfo: ") + gai_strerror(rc) + "\n";
        return out;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> results(found, freeaddrinfo);
    // The first address a socket can be made for; the listener is
    // non-blocking, since the serve loop takes every waiting connection.
    unique_fd& listener = out.fd;
    const addrinfo* chosen = nullptr;
    for (const addrinfo* ai = found; ai != nullptr && !listener; ai = ai->ai_next) {
        listener.reset(socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        chosen = ai;
    }
    if (!listener) return fail("socket");
    int one = 1;
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(listener.get(), chosen->ai_addr, chosen->ai_addrlen) != 0) return fail("bind");
    if (listen(listener.get(), HTTP_LISTEN_BACKLOG) != 0) return fail("listen");
    // Hand over only connections that have sent something: a browser's idle
    // spare connection then waits in the kernel instead of taking a place in
    // the serve loop. After about this long it is handed over all the same
    // and meets the request time-out. A failure only loses that.
    int defer_s = HTTP_REQUEST_TIMEOUT_MS / 1000;
    setsockopt(listener.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_s, sizeof defer_s);
    // Name the port actually bound: the same as asked unless port 0 was asked.
    out.port = port;
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    if (getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0) {
        out.port = ntohs(bound.ss_family == AF_INET6
                             ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                             : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
    }
    return out;
}

void http_serve(const http_listener& listener, const http_server& server) {
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

    serve_loop(listener.fd.get(), server);
}
