// Builds the shared sealing vectors (tests/fixtures/seal_vectors.json) from
// our own code, so the browser console's tests can check its implementation
// against the server's. The generator program writes it; a test checks that
// the committed file still matches.
#pragma once

#include <string>

std::string seal_vectors_json();
