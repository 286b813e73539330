// The console server's two network threads: the HTTP thread that serves the
// browser console from its document root and the WebSocket thread that runs the accept
// loop, with the connection callbacks that log clients coming and going.
// Both threads run for the life of the process; nothing here is returned.
#pragma once

#include <cstdint>

#include "websocket_server.h"

constexpr const char CONSOLE_WEB_INDEX[] = "index.html";
// The subprotocol the console speaks. A browser that sends its token as a
// "token.<value>" subprotocol entry offers this name too, because a browser
// fails a connection whose 101 reply names none of the entries it offered.
constexpr const char CONSOLE_WS_PROTOCOL[] = "tarvex";
// A client that takes no reply bytes for this long fails the send.
constexpr uint32_t WS_SEND_TIMEOUT_MS = 10000;
// Exit status when a server thread cannot be created or the WebSocket
// listener fails.
constexpr int SERVER_THREAD_FAILURE_STATUS = 255;

// Serves the console's files on config().http_port. Returns only when the
// listening socket cannot be set up; the rest of the server keeps running.
void http_thread();
// Runs the WebSocket accept loop on config().ws_host and ws_port with the
// console's callbacks and origin allow-list. Does not return in normal use;
// a failure of the listener or the accept loop is reported on standard error
// and ends the process with SERVER_THREAD_FAILURE_STATUS.
void websocket_thread();

// The WebSocket open and close callbacks: one log line each with the peer.
void on_client_open(uint64_t client_id);
void on_client_close(uint64_t client_id);
// A refused handshake: one error line with the peer and the reason (never
// the request, which may hold a token).
void on_client_refused(uint64_t client_id, wss_refusal reason);

// Starts http_thread and then websocket_thread, detached, on the small
// stacks of small_thread. A thread that cannot be created ends the process
// with SERVER_THREAD_FAILURE_STATUS.
void start_server_threads();
