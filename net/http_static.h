// The console's static file server: GET and HEAD over HTTP/1.1, one request per
// connection, many connections at once from one poll loop on the calling
// thread, each with its own deadline, from a document root that no request
// target can climb out of. It keeps the root and
// the index name itself; nothing it returns needs releasing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// Sets the document root ("./web" until set). A null or empty text is ignored;
// a longer one is cut to HTTP_ROOT_MAX characters. Call before serving.
void http_set_root(const char* root);
// Sets the index document's name ("index.html" until set), the same way, cut to
// HTTP_INDEX_MAX characters.
void http_set_index(const char* index);

// Serves on 0.0.0.0:port on the calling thread. Returns -1 only when the
// listening socket cannot be set up (reported on standard error); otherwise it
// never returns. SIGPIPE is blocked on the calling thread while it serves.
int http_serve(int port);
// The same on one address (numeric, IPv4 or IPv6, or a name that resolves);
// port 0 takes a free port, which the start-up line on standard output then
// names.
int http_serve_at(const char* address, int port);

// What a request asks for, decided from its text alone: the status to refuse
// it with, or the file path (inside the document root) to serve.
struct http_route {
    int status = 0;  // 0: serve path; else 400, 403 or 405
    bool head = false;
    std::string path;
};
// request is the NUL-terminated text read from the client; only its first
// line counts. Nothing is decoded, and a target holding ".." is refused, so
// every path served is the root, "/", and a name that cannot climb out of it.
http_route http_route_request(const char* request);

// The Content-Type for a file path, chosen by the text after its last ".",
// without regard to case.
const char* http_mime_type(std::string_view path);
