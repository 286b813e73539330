#include "server_threads.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "client_events.h"
#include "console_log.h"
#include "http_static.h"
#include "message_protocol.h"
#include "small_thread.h"
#include "websocket_accept.h"
#include "websocket_server.h"

namespace {

std::atomic<bool> g_accept_failed{false};

void print_error(const std::string& text) {
    fputs(text.c_str(), stderr);
}

// What the HTTP thread serves; the thread's for the life of the process.
struct http_job {
    std::string host;
    int port = 0;
    http_server server;
};

void http_thread(http_job* job) {
    log_info("HTTP服务器已启动: http://%s:%d/", job->host.c_str(), job->port);
    std::string error;
    http_listener listener = http_listen(job->host.c_str(), job->port, &error);
    if (!listener.fd) {
        // The page is not served; the console itself goes on.
        fputs(error.c_str(), stderr);
        return;
    }
    printf("HTTP Server is running: http://%s:%d (root=%s)\n", job->host.c_str(), listener.port,
           job->server.root.c_str());
    fflush(stdout);
    http_serve(listener, job->server);
}

// The WebSocket server's record and its context; the accept thread's and
// every connection's for the life of the process.
struct websocket_job {
    wss_server server;
    console_service service;
};

void accept_thread(websocket_job* job, int listen_fd) {
    wss_error error = wss_serve(unique_fd(listen_fd), job->server);
    fflush(stdout);
    fputs(wss_error_text(error).c_str(), stderr);
    g_accept_failed.store(true);
}

int thread_failure(int err) {
    fprintf(stderr, "pthread_create() failed: %s\n", strerror(err));
    return -1;
}

}  // namespace

int start_server_threads(const server_config& settings, modem_finder& finder) {
    auto* http = new http_job;
    http->host = settings.http_host;
    http->port = settings.http_port;
    http_set_root(http->server, settings.http_root.c_str());
    http_set_index(http->server, CONSOLE_WEB_INDEX);
    http->server.on_error = print_error;
    small_thread http_runner;
    if (int err = http_runner.start(http_thread, http); err != 0) {
        delete http;
        return thread_failure(err);
    }
    http_runner.detach();

    log_info("WebSocket服务器已启动: ws://%s:%d", settings.ws_host.c_str(), settings.ws_port);
    log_info("配置WebSocket服务器...");
    auto job = std::make_unique<websocket_job>();
    job->service.settings = settings;
    job->service.finder = &finder;
    wss_server& server = job->server;
    server.host = settings.ws_host;
    server.port = static_cast<uint16_t>(settings.ws_port);
    server.thread_loop = 0;
    server.timeout_ms = WS_SEND_TIMEOUT_MS;
    server.events.on_open = on_client_open;
    server.events.on_close = on_client_close;
    server.events.on_message = on_client_message;
    server.events.on_refused = on_client_refused;
    server.context = &job->service;
    server.allowed_origins = settings.ws_origins;
    server.auth_token = settings.auth_token;
    server.protocols = {CONSOLE_WS_PROTOCOL};
    log_info("WebSocket服务器配置: host=%s, port=%d, thread_loop=%d", server.host.c_str(),
             static_cast<int>(server.port), server.thread_loop);

    wss_error error;
    unique_fd listener = wss_listen(server, &error);
    if (!listener) {
        fflush(stdout);
        fputs(wss_error_text(error).c_str(), stderr);
        return -1;
    }
    fputs("Waiting for incoming connections...\n", stdout);
    fflush(stdout);
    log_info("WebSocket服务器正在监听: %s:%d", server.host.c_str(), static_cast<int>(server.port));
    // Kept for ever once the loop runs: its connections point into it.
    websocket_job* kept = job.release();
    small_thread ws_runner;
    if (int err = ws_runner.start(accept_thread, kept, listener.get()); err != 0) {
        delete kept;
        return thread_failure(err);
    }
    listener.release();  // the accept loop's now
    ws_runner.detach();
    return 0;
}

bool server_threads_failed() {
    return g_accept_failed.load();
}
