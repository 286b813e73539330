#include "ws_test_server.h"

#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "test_support.h"
#include "websocket_accept.h"
#include "websocket_server.h"
#include "ws_test_client.h"

namespace {

// Never destroyed: the server's receive threads may still record while the
// test program exits.
struct recorder {
    std::mutex lock;
    std::vector<ws_event> events;
};
recorder& rec() {
    static recorder* const r = new recorder;
    return *r;
}

void record(ws_event e) {
    std::lock_guard<std::mutex> lock(rec().lock);
    rec().events.push_back(std::move(e));
}

void on_open(uint64_t id) {
    ws_event e;
    e.kind = 'o';
    e.id = id;
    record(e);
}

void on_close(uint64_t id) {
    ws_event e;
    e.kind = 'c';
    e.id = id;
    e.state_in_close = wss_client_state(id);
    e.address_in_close = wss_client_address(id);
    record(e);
}

void on_message(uint64_t id, const char* data, size_t size, int type) {
    ws_event e;
    e.kind = 'm';
    e.id = id;
    e.type = type;
    e.null_data = data == nullptr;
    if (data) e.data.assign(data, size);
    // The server promises a NUL behind the bytes.
    if (data && data[size] != '\0') e.data += "<no NUL>";
    if (e.data.rfind("echo:", 0) == 0)
        wss_send_frame(id, e.data.data() + 5, e.data.size() - 5, type);
    record(std::move(e));
}

}  // namespace

uint16_t test_server_port() {
    static const uint16_t port = [] {
        wss_server config;
        config.host = "127.0.0.1";
        config.port = 0;
        config.thread_loop = 1;
        config.timeout_ms = 10000;
        config.events.on_open = on_open;
        config.events.on_close = on_close;
        config.events.on_message = on_message;
        config.handshake_timeout_ms = kTestHandshakeTimeoutMs;
        config.allowed_origins = {kTestAllowedOrigin};
        return wss_start(config, nullptr) == 0 ? config.port : uint16_t{0};
    }();
    return port;
}

std::vector<ws_event> recorded_events() {
    std::lock_guard<std::mutex> lock(rec().lock);
    return rec().events;
}

std::vector<ws_event> events_of(uint64_t id) {
    std::lock_guard<std::mutex> lock(rec().lock);
    std::vector<ws_event> out;
    for (auto& e : rec().events)
        if (e.id == id) out.push_back(e);
    return out;
}

size_t open_count() {
    std::lock_guard<std::mutex> lock(rec().lock);
    size_t n = 0;
    for (auto& e : rec().events) n += e.kind == 'o';
    return n;
}

uint64_t wait_new_open(size_t before) {
    uint64_t id = 0;
    wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(rec().lock);
            size_t n = 0;
            for (auto& e : rec().events)
                if (e.kind == 'o' && ++n > before) id = e.id;
            return id != 0;
        },
        kWait);
    return id;
}

bool wait_close_event(uint64_t id) {
    return wait_until(
        [&] {
            std::lock_guard<std::mutex> lock(rec().lock);
            for (auto& e : rec().events)
                if (e.kind == 'c' && e.id == id) return true;
            return false;
        },
        kWait);
}

driver_process::~driver_process() {
    if (child.pid > 0) {
        kill(child.pid, SIGTERM);
        child_wait(child);
    }
}

std::unique_ptr<driver_process> start_driver(const std::vector<std::string>& args,
                                             const std::vector<std::string>& prefix) {
    std::vector<std::string> argv = {WS_DRIVER};
    argv.insert(argv.end(), args.begin(), args.end());
    auto started = child_start(target_command(argv, prefix), child_stderr::join);
    if (!started) return nullptr;
    auto d = std::make_unique<driver_process>();
    d->child = std::move(*started);
    return d;
}

bool driver_wait_for(driver_process& d, const std::string& text) {
    const std::string prior = d.output;
    if (prior.find(text) == std::string::npos)
        d.output += read_until(
            d.child.out.get(),
            [&](const std::string& s) { return (prior + s).find(text) != std::string::npos; },
            kWait);
    return d.output.find(text) != std::string::npos;
}

uint16_t driver_port(driver_process& d) {
    if (!driver_wait_for(d, "port ")) return 0;
    size_t at = d.output.find("port ");
    const std::string prior = d.output;
    if (prior.find('\n', at) == std::string::npos)
        d.output += read_until(
            d.child.out.get(),
            [&](const std::string& s) { return (prior + s).find('\n', at) != std::string::npos; },
            kWait);
    if (d.output.find('\n', at) == std::string::npos) return 0;
    return static_cast<uint16_t>(std::atoi(d.output.c_str() + at + 5));
}
