// Where the console's modem is, while the servers already serve. A device
// path from the settings is used as it is. "auto" and "qmodem" are looked for
// on a thread of their own (port_discovery.h's searches, with their lines
// and waits); a command that comes before they found a port looks once more
// itself, so a port that appears between two attempts is used at once, and
// otherwise is answered that the modem is not found yet. A search that ends
// without a port leaves the settings' device, as start-up always did. The
// finder lives for the process: its thread is never joined.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "port_discovery.h"
#include "server_config.h"

// Where the search looks, how it waits, and until when it is wanted; tests
// point these at their own devices and files and count instead of sleeping.
struct finder_sources {
    const char* device_pattern = AUTO_DEVICE_PATTERN;
    const char* qmodem_path = QMODEM_CONFIG_PATH;
    retry_sleep sleep = sleep_seconds;
    // False ends the search after its current wait (a stop signal came).
    keep_looking wanted = nullptr;
};

class modem_finder {
  public:
    // search: how the settings name the port; fallback: the device used when
    // there is nothing to search, or the search ends without a port.
    modem_finder(port_search search, std::string fallback, finder_sources sources = {});
    modem_finder(const modem_finder&) = delete;
    modem_finder& operator=(const modem_finder&) = delete;

    // Starts the search on a detached thread when there is one to make; the
    // finder must then outlive it (the program's never goes). 0, or the
    // thread's error number.
    int start();
    // Runs the search on the calling thread, for tests and for start().
    void search();

    // The port for a command now: the one known, else (while the search
    // goes on) one look of the search's way at this moment; nothing when
    // that finds none either.
    std::optional<std::string> port_for_command();

  private:
    // Takes found as the port unless one is known already; logs it as the
    // search's way logs a port found.
    void take(const std::string& found);
    bool searching() const;

    const port_search search_;
    const std::string fallback_;
    const finder_sources sources_;
    mutable std::mutex mutex_;
    std::optional<std::string> port_;  // guarded by mutex_
};
