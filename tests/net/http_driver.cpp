// Serves a directory with the static file server, as the console's HTTP
// thread does, on an address and port of the caller's choosing (port 0: a
// free one, named in the start-up line). Used by the tests and benchmarks.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "http_static.h"

namespace {

void print_error(const std::string& text) {
    fputs(text.c_str(), stderr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        fprintf(stderr, "usage: %s ADDRESS PORT ROOT [INDEX]\n", argv[0]);
        return 2;
    }
    http_server server;
    http_set_root(server, argv[3]);
    http_set_index(server, argc == 5 ? argv[4] : "index.html");
    server.on_error = print_error;
    std::string error;
    http_listener listener = http_listen(argv[1], atoi(argv[2]), &error);
    if (!listener.fd) {
        fputs(error.c_str(), stderr);
        return 1;
    }
    printf("HTTP Server is running: http://%s:%d (root=%s)\n", argv[1], listener.port,
           server.root.c_str());
    fflush(stdout);
    http_serve(listener, server);
}
