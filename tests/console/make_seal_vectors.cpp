// Writes the sealing vectors to the path given, or to standard output:
//   make_seal_vectors tests/fixtures/seal_vectors.json
#include <cstdio>

#include "seal_vectors.h"

int main(int argc, char** argv) {
    std::string json = seal_vectors_json();
    FILE* out = argc > 1 ? fopen(argv[1], "wb") : stdout;
    if (out == nullptr) {
        perror(argv[1]);
        return 1;
    }
    bool ok = fwrite(json.data(), 1, json.size(), out) == json.size();
    if (out != stdout) ok = fclose(out) == 0 && ok;
    return ok ? 0 : 1;
}
