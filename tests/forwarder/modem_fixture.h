// What the forwarder's modem tests share: the AT mode set for the length of a
// scope, and the platform stand-ins (tom_modem) first on PATH.
#pragma once

#include <stdlib.h>

#include <string>

#include "forwarder_config.h"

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

// Sets PATH (by default: the stand-ins first), restoring it on scope exit.
class path_scope {
  public:
    explicit path_scope(const std::string& path = "") {
        const char* old = getenv("PATH");
        saved_ = old != nullptr ? old : "";
        std::string value = path.empty() ? std::string(MT_STANDINS_DIR) + ":" + saved_ : path;
        setenv("PATH", value.c_str(), 1);
    }
    ~path_scope() { setenv("PATH", saved_.c_str(), 1); }
    path_scope(const path_scope&) = delete;
    path_scope& operator=(const path_scope&) = delete;

  private:
    std::string saved_;
};
