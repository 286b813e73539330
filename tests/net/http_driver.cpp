// Serves a directory with the static file server, as the console's HTTP
// thread does, on an address and port of the caller's choosing (port 0: a
// free one, named in the start-up line). Used by the tests and benchmarks.
#include <cstdio>
#include <cstdlib>

#include "http_static.h"

int main(int argc, char** argv) {
    if (argc < 4 || argc > 5) {
        fprintf(stderr, "usage: %s ADDRESS PORT ROOT [INDEX]\n", argv[0]);
        return 2;
    }
    http_set_root(argv[3]);
    http_set_index(argc == 5 ? argv[4] : "index.html");
    http_serve_at(argv[1], atoi(argv[2]));
    return 1;
}
