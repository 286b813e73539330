#include "http_static.h"

#include <arpa/inet.h>
#include <fcntl.h>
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

#include "unique_fd.h"

namespace {

// Root and index are written before serving starts and only read afterwards.
std::string http_root = "./web";
std::string http_index = "index.html";

static_assert(HTTP_METHOD_MAX == 7 && HTTP_TARGET_MAX == 1023,
              "the request line is split with \"%7s %1023s\"");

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

// Waits until the socket is ready for events; false on time-out or failure.
// Connections are non-blocking, so every wait for a client goes through here
// and is bounded.
bool wait_ready(int fd, short events, int timeout_ms) {
    for (;;) {
        pollfd p{fd, events, 0};
        int ready = poll(&p, 1, timeout_ms);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

// Writes all of data unless the peer fails or takes nothing for
// HTTP_SEND_TIMEOUT_MS; never raises SIGPIPE.
bool send_all(int fd, const char* data, size_t len, int flags = 0) {
    while (len > 0) {
        ssize_t n = send(fd, data, len, flags | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN && wait_ready(fd, POLLOUT, HTTP_SEND_TIMEOUT_MS)) continue;
            return false;
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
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

// An error reply: header and body go out in one write.
void http_send_status(int fd, int status, const char* reason, const char* content_type,
                      const char* body) {
    char header[HTTP_REPLY_HEADER_SIZE];
    size_t body_len = strlen(body);
    int n = snprintf(header, sizeof header,
                     "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\n"
                     "Connection: close\r\nCache-Control: no-cache\r\n\r\n",
                     status, reason, content_type, static_cast<int>(body_len));
    if (n < 0) return;
    std::string reply(header, std::min(static_cast<size_t>(n), sizeof header - 1));
    reply += body;
    send_all(fd, reply.data(), reply.size());
}

// Success header; with more_follows the kernel holds it back so that it
// leaves in the same segment as the start of the body.
bool send_ok_header(int fd, const std::string& path, long long size, bool more_follows) {
    char header[HTTP_REPLY_HEADER_SIZE];
    int n = snprintf(header, sizeof header,
                     "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %lld\r\n"
                     "Connection: close\r\n\r\n",
                     http_mime_type(path), size);
    if (n < 0) return false;
    return send_all(fd, header, std::min(static_cast<size_t>(n), sizeof header - 1),
                    more_follows ? MSG_MORE : 0);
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
opened_file open_target(std::string& path) {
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
        path = cut(path + "/" + http_index, HTTP_PATH_MAX);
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

void send_open_failure(int fd, open_result result, bool head) {
    if (result == open_result::no_size) {
        http_send_status(fd, 500, "Internal Server Error", "text/plain", "");
    } else if (head) {
        http_send_status(fd, 404, "Not Found", "text/plain", "");
    } else {
        http_send_status(fd, 404, "Not Found", "text/html; charset=utf-8",
                         "<h1>404 Not Found</h1>");
    }
}

// Copies the body in chunks through user space, for files the kernel cannot
// send directly.
void copy_chunks(int fd, int file_fd, long long size) {
    long long offset = 0;
    auto chunk = std::make_unique<char[]>(HTTP_CHUNK_SIZE);
    while (offset < size) {
        size_t want =
            static_cast<size_t>(std::min(static_cast<long long>(HTTP_CHUNK_SIZE), size - offset));
        ssize_t n = read(file_fd, chunk.get(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        if (!send_all(fd, chunk.get(), static_cast<size_t>(n))) return;
        offset += n;
    }
}

// GET of one file. The body is exactly the size measured before the transfer
// (less if the file shrinks meanwhile), so it always agrees with the header.
void http_send_file(int fd, std::string& path) {
    opened_file file = open_target(path);
    if (file.result != open_result::ok) {
        send_open_failure(fd, file.result, false);
        return;
    }
    if (!send_ok_header(fd, path, file.size, file.size > 0)) return;
    off_t offset = 0;
    while (offset < file.size) {
        size_t want = static_cast<size_t>(std::min(file.size - offset, 1LL << 30));
        ssize_t n = sendfile(fd, file.fd.get(), &offset, want);
        if (n > 0) continue;
        if (n == 0) return;  // the file shrank
        if (errno == EINTR) continue;
        if (errno == EAGAIN && wait_ready(fd, POLLOUT, HTTP_SEND_TIMEOUT_MS)) continue;
        if ((errno == EINVAL || errno == ENOSYS) && offset == 0) {
            copy_chunks(fd, file.fd.get(), file.size);
        } else if (errno == EPIPE) {
            discard_pending_sigpipe();
        }
        return;
    }
}

void http_send_head(int fd, std::string& path) {
    opened_file file = open_target(path);
    if (file.result != open_result::ok) {
        send_open_failure(fd, file.result, true);
        return;
    }
    file.fd.reset();
    send_ok_header(fd, path, file.size, false);
}

bool has_blank_line(const char* buf, size_t len) {
    for (size_t i = 0; i + 1 < len; ++i) {
        if (buf[i] != '\n') continue;
        if (buf[i + 1] == '\n') return true;
        if (buf[i + 1] == '\r' && i + 2 < len && buf[i + 2] == '\n') return true;
    }
    return false;
}

// Reads until the header's blank line has come or the buffer is full, within
// HTTP_REQUEST_TIMEOUT_MS in all; a request may arrive in any number of
// pieces. Returns the count read and NUL-terminates it. 0 means no reply: the
// client sent nothing or failed. What arrived before the client stopped
// sending (end of stream or time-out) is answered as it is.
size_t read_request(int fd, char* buf) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(HTTP_REQUEST_TIMEOUT_MS);
    size_t len = 0;
    while (len < HTTP_REQUEST_MAX) {
        ssize_t n = recv(fd, buf + len, HTTP_REQUEST_MAX - len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
            if (left.count() > 0 && wait_ready(fd, POLLIN, static_cast<int>(left.count()))) {
                continue;
            }
            break;
        }
        if (n < 0) {
            len = 0;
            break;
        }
        if (n == 0) break;
        // The blank line may straddle two pieces: look back three bytes.
        size_t from = len >= 3 ? len - 3 : 0;
        len += static_cast<size_t>(n);
        if (has_blank_line(buf + from, len - from)) break;
    }
    buf[len] = '\0';
    return len;
}

void http_handle_request(int fd) {
    char request[HTTP_REQUEST_MAX + 1];
    if (read_request(fd, request) == 0) return;

    http_route route = http_route_request(request);
    switch (route.status) {
        case 0:
            break;
        case 400:
            http_send_status(fd, 400, "Bad Request", "text/plain", "Bad Request");
            return;
        case 405:
            http_send_status(fd, 405, "Method Not Allowed", "text/plain", "Only GET/HEAD allowed");
            return;
        default:
            http_send_status(fd, 403, "Forbidden", "text/plain", "Forbidden");
            return;
    }
    if (route.head) {
        http_send_head(fd, route.path);
    } else {
        http_send_file(fd, route.path);
    }
}

bool resource_shortage(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

void http_set_root(const char* root) {
    if (root == nullptr || *root == '\0') return;
    http_root = cut(root, HTTP_ROOT_MAX);
}

void http_set_index(const char* index) {
    if (index == nullptr || *index == '\0') return;
    http_index = cut(index, HTTP_INDEX_MAX);
}

http_route http_route_request(const char* request) {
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
        route.path = http_root + "/" + http_index;
    } else {
        if (target_path.find("..") != std::string_view::npos) {
            route.status = 403;
            return route;
        }
        if (target_path.front() == '/') target_path.remove_prefix(1);
        route.path = http_root + "/";
        route.path += target_path;
        if (!target_path.empty() && target_path.back() == '/') route.path += http_index;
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

int http_serve(int port) {
    return http_serve_at("0.0.0.0", port);
}

int http_serve_at(const char* address, int port) {
    unique_fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) {
        perror("socket");
        return -1;
    }
    int one = 1;
    setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address, &addr.sin_addr) != 1) {
        errno = EINVAL;
        perror("bind");
        return -1;
    }
    if (bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        perror("bind");
        return -1;
    }
    if (listen(listener.get(), HTTP_LISTEN_BACKLOG) != 0) {
        perror("listen");
        return -1;
    }
    // Hand over only connections that have sent something: a browser's idle
    // spare connection then waits in the kernel instead of holding the only
    // serving thread. After about this long it is handed over all the same
    // and meets the request time-out. A failure only loses that.
    int defer_s = HTTP_REQUEST_TIMEOUT_MS / 1000;
    setsockopt(listener.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer_s, sizeof defer_s);
    // Name the port actually bound: the same as asked unless port 0 was asked.
    sockaddr_in bound{};
    socklen_t bound_len = sizeof bound;
    if (getsockname(listener.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len) == 0) {
        port = ntohs(bound.sin_port);
    }
    printf("HTTP Server is running: http://%s:%d (root=%s)\n", address, port, http_root.c_str());
    fflush(stdout);

    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

    for (;;) {
        unique_fd conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!conn) {
            int err = errno;
            if (err == EINTR) continue;
            perror("accept");
            if (resource_shortage(err)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(HTTP_ACCEPT_RETRY_PAUSE_MS));
            }
            continue;
        }
        http_handle_request(conn.get());
    }
}
