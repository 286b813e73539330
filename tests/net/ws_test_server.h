// The WebSocket server that the in-process tests talk to: started once per
// test process on 127.0.0.1 and a free port, with callbacks that record
// every event. A message starting with "echo:" is answered with the rest.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

constexpr uint32_t kTestHandshakeTimeoutMs = 1000;
constexpr const char* kTestAllowedOrigin = "https://console.example";

struct ws_event {
    char kind = 0;  // 'o' open, 'm' message, 'c' close
    uint64_t id = 0;
    int type = 0;            // message type
    bool null_data = false;  // message data pointer was null
    std::string data;
    int state_in_close = -1;                      // wss_client_state inside on_close
    std::optional<std::string> address_in_close;  // wss_client_address inside on_close
};

uint16_t test_server_port();
std::vector<ws_event> recorded_events();
std::vector<ws_event> events_of(uint64_t id);
size_t open_count();
// Waits until more than `before` connections have opened; the newest id, or 0.
uint64_t wait_new_open(size_t before);
// Waits until on_close was recorded for the id.
bool wait_close_event(uint64_t id);

// The stand-alone driver program (ws_driver) in a child process, stopped and
// waited for when this goes out of scope.
#include "process.h"

struct driver_process {
    child_process child;
    std::string output;  // its standard output and error so far
    driver_process() = default;
    driver_process(const driver_process&) = delete;
    driver_process& operator=(const driver_process&) = delete;
    ~driver_process();
};

// Starts ws_driver with the arguments, behind `prefix` (e.g. {"unshare", "-n"}).
std::unique_ptr<driver_process> start_driver(const std::vector<std::string>& args,
                                             const std::vector<std::string>& prefix = {});
// Reads the driver's output until `text` has appeared; false at EOF or time-out.
bool driver_wait_for(driver_process& d, const std::string& text);
// The port a background driver listens on ("port N"), or 0.
uint16_t driver_port(driver_process& d);
