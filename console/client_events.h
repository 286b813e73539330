// The console's WebSocket callbacks. Each connection gets a session
// (console_session.h) when it opens, attached to its record in the connection
// table and freed when it closes. A text message is read on the connection's
// receive thread and its command queued for the connection's worker
// (command_queue.h); commands that use the modem or the shell run one at a
// time across all clients, each in its turn (command_turn.h): the protocol
// (message_protocol.h) gives the reply, reply_send.h sends it. SERVER_INFO
// is answered on the receive thread at once, never behind the turn. The
// console_service a message is carried out with is the WebSocket server's
// context (wss_server::context), which must outlive the server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "websocket_server.h"

// Pauses around a command's turn, for the modem and for fairness between
// clients (client_events.cpp).
constexpr int MESSAGE_PAUSE_LOCKED_1_MS = 1;
constexpr int MESSAGE_PAUSE_LOCKED_2_MS = 5;
constexpr int MESSAGE_PAUSE_UNLOCKED_MS = 1;

// Open and close: one log line each with the peer; the session is made at
// the opening and freed at the close.
void on_client_open(uint64_t client_id);
void on_client_close(uint64_t client_id);
// A refused handshake: one error line with the peer and the reason (never
// the request, which may hold a token).
void on_client_refused(uint64_t client_id, wss_refusal reason);

// The message callback. Text messages (type 1) are answered, each exactly
// once; anything else is logged and dropped without a reply. data holds size
// bytes (null when size is 0) and stays the server's; the text ends at its
// first NUL byte.
void on_client_message(uint64_t client_id, const char* data, size_t size, int type);
