// What the modem library's device tests share: both ways of reaching the
// modem, and the platform stand-ins (tom_modem) first on PATH.
#pragma once

#include <string>

#include "at_client.h"
#include "test_support.h"

// Both ways the forwarder reaches the modem.
inline const int kAtModes[] = {AT_MODE_DIRECT, AT_MODE_TOOL};

inline const char* mode_name(int mode) {
    return mode == AT_MODE_DIRECT ? "direct" : "tom_modem";
}

// PATH for one scope: by default the stand-ins first.
struct path_scope : env_scope {
    explicit path_scope(const std::string& path = "")
        : env_scope("PATH", path.empty() ? path_first(MT_STANDINS_DIR) : path) {}
};
