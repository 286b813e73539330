#include "server_threads.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "console_log.h"
#include "http_static.h"
#include "message_protocol.h"
#include "server_config.h"
#include "small_thread.h"
#include "startup.h"
#include "websocket_accept.h"
#include "websocket_server.h"

namespace {

// The peer of a connection for a log line; empty when it is already gone.
std::string peer_text(const std::optional<std::string>& part) {
    return part ? *part : std::string();
}

void print_error(const std::string& text) {
    fputs(text.c_str(), stderr);
}

void start_thread(void (*body)()) {
    small_thread thread;
    if (int err = thread.start(body); err != 0) {
        fprintf(stderr, "pthread_create() failed: %s\n", strerror(err));
        end_process(SERVER_THREAD_FAILURE_STATUS);
    }
    thread.detach();
}

}  // namespace

void http_thread() {
    const server_config& cfg = config();
    log_info("HTTP服务器已启动: http://%s:%d/", cfg.http_host.c_str(), cfg.http_port);
    http_server server;
    http_set_root(server, cfg.http_root.c_str());
    http_set_index(server, CONSOLE_WEB_INDEX);
    server.on_error = print_error;
    std::string error;
    http_listener listener = http_listen(cfg.http_host.c_str(), cfg.http_port, &error);
    if (!listener.fd) {
        // The page is not served; the console itself goes on.
        fputs(error.c_str(), stderr);
        return;
    }
    printf("HTTP Server is running: http://%s:%d (root=%s)\n", cfg.http_host.c_str(), listener.port,
           server.root.c_str());
    fflush(stdout);
    http_serve(listener, server);
}

void websocket_thread() {
    const server_config& cfg = config();
    log_info("WebSocket服务器已启动: ws://%s:%d", cfg.ws_host.c_str(), cfg.ws_port);
    log_info("配置WebSocket服务器...");

    wss_server server;
    server.host = cfg.ws_host;
    server.port = static_cast<uint16_t>(cfg.ws_port);
    server.thread_loop = 0;
    server.timeout_ms = WS_SEND_TIMEOUT_MS;
    server.events.on_open = on_client_open;
    server.events.on_close = on_client_close;
    server.events.on_message = on_client_message;
    server.context = nullptr;
    server.events.on_refused = on_client_refused;
    server.allowed_origins = cfg.ws_origins;
    server.auth_token = cfg.auth_token;
    server.protocols = {CONSOLE_WS_PROTOCOL};
    log_info("WebSocket服务器配置: host=%s, port=%d, thread_loop=%d", server.host.c_str(),
             static_cast<int>(server.port), server.thread_loop);

    wss_error error;
    unique_fd listener = wss_listen(server, &error);
    if (listener) {
        fputs("Waiting for incoming connections...\n", stdout);
        fflush(stdout);
        error = wss_serve(std::move(listener), server);
    }
    fflush(stdout);
    fputs(wss_error_text(error).c_str(), stderr);
    end_process(SERVER_THREAD_FAILURE_STATUS);
}

void on_client_open(uint64_t client_id) {
    log_info("WebSocket客户端已连接: %s:%s", peer_text(wss_client_address(client_id)).c_str(),
             peer_text(wss_client_port(client_id)).c_str());
}

void on_client_close(uint64_t client_id) {
    log_info("WebSocket客户端已断开: %s:%s", peer_text(wss_client_address(client_id)).c_str(),
             peer_text(wss_client_port(client_id)).c_str());
}

void on_client_refused(uint64_t client_id, wss_refusal reason) {
    const char* why = "来源不被允许";
    if (reason == wss_refusal::token_missing) why = "缺少访问令牌";
    if (reason == wss_refusal::token_wrong) why = "访问令牌错误";
    log_error("WebSocket握手被拒绝 (%s): %s:%s", why,
              peer_text(wss_client_address(client_id)).c_str(),
              peer_text(wss_client_port(client_id)).c_str());
}

void start_server_threads() {
    start_thread(http_thread);
    start_thread(websocket_thread);
}
