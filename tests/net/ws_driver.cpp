// A stand-alone WebSocket server for the tests and benchmarks that need a
// separate process: echoes every message with its type and answers "log?"
// with the connection events seen so far; with --ack-large, messages over
// 4 KiB are answered with their size instead of an echo.
//
//   ws_driver [--host H] [--port N] [--foreground] [--origin O]... [--ack-large]
//
// Without --foreground the accept loop runs on its own thread and the
// driver prints "port N" once it listens; with it, the main thread runs the
// accept loop, as the console server does, after "main thread accepts on N"
// (before the waiting line). Listener failures print the
// server's message and end the driver with status 255.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "websocket_accept.h"
#include "websocket_frames.h"
#include "websocket_server.h"

namespace {

std::mutex log_lock;
std::string event_log;
bool ack_large = false;

void note(const char* what, uint64_t id) {
    std::lock_guard<std::mutex> lock(log_lock);
    event_log += std::string(what) + " " + std::to_string(id) + ";";
}

void on_open(uint64_t id) {
    note("open", id);
}
void on_close(uint64_t id) {
    note("close", id);
}

// A failure of the accept loop ends the driver as it would a server.
void on_accept_error(const wss_error& error) {
    fflush(stdout);
    fputs(wss_error_text(error).c_str(), stderr);
    _exit(255);
}

void on_message(uint64_t id, const char* data, size_t size, int type) {
    if (type == WSS_MESSAGE_TEXT && size == 4 && std::memcmp(data, "log?", 4) == 0) {
        std::string copy;
        {
            std::lock_guard<std::mutex> lock(log_lock);
            copy = event_log;
        }
        wss_send_text(id, copy.c_str());
        return;
    }
    if (ack_large && size > 4096) {
        // Large messages are acknowledged with their size, so a benchmark
        // measures receiving, not sending back.
        std::string ack = std::to_string(size);
        wss_send_text(id, ack.c_str());
        return;
    }
    wss_send_frame(id, data, size, type == WSS_MESSAGE_TEXT ? WSS_OP_TEXT : WSS_OP_BINARY);
}

}  // namespace

int main(int argc, char** argv) {
    wss_server config;
    config.host = "127.0.0.1";
    config.port = 0;
    config.thread_loop = 1;
    config.timeout_ms = 10000;
    config.events.on_open = on_open;
    config.events.on_close = on_close;
    config.events.on_message = on_message;
    config.events.on_accept_error = on_accept_error;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--host" && i + 1 < argc) {
            config.host = argv[++i];
        } else if (arg == "--port" && i + 1 < argc) {
            config.port = static_cast<uint16_t>(std::atoi(argv[++i]));
        } else if (arg == "--foreground") {
            config.thread_loop = 0;
        } else if (arg == "--origin" && i + 1 < argc) {
            config.allowed_origins.push_back(argv[++i]);
        } else if (arg == "--ack-large") {
            ack_large = true;
        } else {
            fprintf(
                stderr,
                "usage: %s [--host H] [--port N] [--foreground] [--origin O]... [--ack-large]\n",
                argv[0]);
            return 2;
        }
    }
    wss_error error;
    unique_fd listener = wss_listen(config, &error);
    if (!listener) {
        // Start-up failures end the process the way the console server's do.
        fflush(stdout);
        fputs(wss_error_text(error).c_str(), stderr);
        return 255;
    }
    if (!config.thread_loop)
        printf("main thread accepts on %u\n", static_cast<unsigned>(config.port));
    fputs("Waiting for incoming connections...\n", stdout);
    fflush(stdout);
    if (!config.thread_loop) {
        // As the console server runs it; ends only with the driver.
        on_accept_error(wss_serve(std::move(listener), config));
        return 255;
    }
    std::thread([fd = listener.release(), config]() mutable {
        on_accept_error(wss_serve(unique_fd(fd), config));
    }).detach();
    printf("port %u\n", static_cast<unsigned>(config.port));
    fflush(stdout);
    for (;;) pause();
}
