// The console's static file server: GET and HEAD over HTTP/1.1, one request per
// connection, many connections at once from one poll loop on the calling
// thread, each with its own deadline, from a document root that no request
// target can climb out of. Every reply arrives whole: a connection ends with
// its sending side shut and what the client still sent read, never a reset. The caller owns the
// record that names the root and the index and the listener it serves; the server prints nothing:
// failures come back as texts for the caller to report.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "unique_fd.h"

constexpr size_t HTTP_ROOT_MAX = 4095;          // characters kept of the document root
constexpr size_t HTTP_INDEX_MAX = 127;          // characters kept of the index name
constexpr size_t HTTP_REQUEST_MAX = 2047;       // bytes of a request that are read
constexpr size_t HTTP_METHOD_MAX = 7;           // characters kept of the method
constexpr size_t HTTP_TARGET_MAX = 1023;        // characters kept of the request target
constexpr size_t HTTP_PATH_MAX = 4095;          // built file paths are cut here
constexpr size_t HTTP_REPLY_HEADER_SIZE = 512;  // formatted reply header, NUL included
constexpr size_t HTTP_CHUNK_SIZE = 8192;        // copy size when the kernel cannot copy for us
constexpr int HTTP_LISTEN_BACKLOG = 16;
// Connections served at once. When all are taken, the oldest one still
// sending its request is dropped for a newcomer.
constexpr size_t HTTP_MAX_CONNECTIONS = 32;
// After accept fails for want of descriptors or memory, wait this long before
// trying again rather than spinning on the same failure.
constexpr int HTTP_ACCEPT_RETRY_PAUSE_MS = 100;
// A request must be complete within this time of its connection being taken
// up: what has arrived by then is answered, a client that sent nothing is
// dropped. The kernel keeps a connection that has sent nothing about as long
// before handing it over.
constexpr int HTTP_REQUEST_TIMEOUT_MS = 5000;
// A client that takes none of the reply for this long is dropped for the same
// reason; a slow client that keeps taking data is not affected.
constexpr int HTTP_SEND_TIMEOUT_MS = 10000;
// A head longer than HTTP_REQUEST_MAX (a browser with many cookies for the
// router's address) is answered from its first HTTP_REQUEST_MAX bytes; the
// rest is read and dropped up to this many bytes in all, within the
// request's deadline, so that no unread byte turns the close into a reset
// that would lose the reply.
constexpr size_t HTTP_HEAD_MAX = 65536;
// Once the whole reply is queued the sending side is shut and what the
// client still sends is read and dropped until it closes, for at most this
// long and this many bytes; only then is the connection closed.
constexpr int HTTP_DRAIN_TIMEOUT_MS = 5000;
constexpr size_t HTTP_DRAIN_MAX = 65536;
constexpr size_t HTTP_DISCARD_CHUNK = 2048;  // bytes read at a time when dropping

// What one server serves and whom it tells of failures while serving.
struct http_server {
    std::string root = "./web";        // the document root
    std::string index = "index.html";  // the document a directory stands for
    // A failed accept or poll while serving, worded as the system's error
    // report words it ("accept: <reason>\n"); nobody hears of it when null.
    void (*on_error)(const std::string& text) = nullptr;
};
// Sets the document root. A null or empty text is ignored; a longer one is
// cut to HTTP_ROOT_MAX characters.
void http_set_root(http_server& server, const char* root);
// Sets the index document's name the same way, cut to HTTP_INDEX_MAX characters.
void http_set_index(http_server& server, const char* index);

// A listening socket and the port it is bound to.
struct http_listener {
    unique_fd fd;  // none: setting up failed
    int port = 0;  // the port asked for, or the free one taken for port 0
};
// Listens on an address (numeric, IPv4 or IPv6, or a name that resolves) and
// port. On failure the listener holds no socket and *error, when given, the
// reason as the system's error report words it ("bind: <reason>\n", or
// "getaddrinfo: <reason>\n" for an address that does not resolve).
http_listener http_listen(const char* address, int port, std::string* error);
// Serves the listener's connections on the calling thread for ever. SIGPIPE
// is blocked on the calling thread while it serves.
[[noreturn]] void http_serve(const http_listener& listener, const http_server& server);

// What a request asks for, decided from its text alone: the status to refuse
// it with, or the file path (inside the document root) to serve.
struct http_route {
    int status = 0;  // 0: serve path; else 400, 403 or 405
    bool head = false;
    std::string path;
};
// request is the NUL-terminated text read from the client; only its first
// line counts. Nothing is decoded, and a target holding ".." is refused, so
// every path served is the server's root, "/", and a name that cannot climb
// out of it.
http_route http_route_request(const char* request, const http_server& server);

// The Content-Type for a file path, chosen by the text after its last ".",
// without regard to case.
const char* http_mime_type(std::string_view path);
