// What the forwarder's modem tests share: the AT mode set for the length of a
// scope, and the platform stand-ins (tom_modem) first on PATH.
#pragma once

#include <string>

#include "forwarder_config.h"
#include "test_support.h"

// Both ways the forwarder reaches the modem.
inline const char* const kAtModes[] = {"direct", "tom_modem"};

// Sets the process-wide at_mode setting, restoring it on scope exit.
class at_mode_scope {
  public:
    explicit at_mode_scope(const std::string& mode) : saved_(forwarder_settings().at_mode) {
        forwarder_settings_for_startup().at_mode = mode;
    }
    ~at_mode_scope() { forwarder_settings_for_startup().at_mode = saved_; }
    at_mode_scope(const at_mode_scope&) = delete;
    at_mode_scope& operator=(const at_mode_scope&) = delete;

  private:
    std::string saved_;
};

// PATH for one scope: by default the stand-ins first.
struct path_scope : env_scope {
    explicit path_scope(const std::string& path = "")
        : env_scope("PATH", path.empty() ? path_first(MT_STANDINS_DIR) : path) {}
};
