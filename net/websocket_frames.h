// WebSocket framing: the receive loop that reassembles a connection's
// messages and answers PING and CLOSE itself, and every send operation. The
// server sends each message as one unmasked frame, built whole and written
// under the connection's send lock. Buffers passed in stay the caller's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "websocket_server.h"

// Largest data message, all its fragments together.
constexpr uint64_t WSS_MAX_MESSAGE = 16777216;
// Size of the receive buffer that frames are parsed from.
constexpr size_t WSS_RECEIVE_BUFFER = 2048;
// Largest control frame payload.
constexpr size_t WSS_MAX_CONTROL = 125;

constexpr int WSS_OP_CONTINUATION = 0;
constexpr int WSS_OP_TEXT = 1;
constexpr int WSS_OP_BINARY = 2;
constexpr int WSS_OP_CLOSE = 8;
constexpr int WSS_OP_PING = 9;
constexpr int WSS_OP_PONG = 10;

// The receive side of one connection: the buffer frames are read from, with
// the read position and the count of valid bytes (a position of 0 means
// nothing is buffered). The handshake leaves the bytes that followed the
// request here.
struct wss_receive_buffer {
    unsigned char data[WSS_RECEIVE_BUFFER];
    size_t pos = 0;
    size_t count = 0;
};

// Runs the frame loop of an OPEN connection on its receive thread until the
// peer closes, a receive fails, the protocol is broken or a close frame was
// handled. Calls on_message for each complete message.
void wss_frame_loop(wss_client* client, wss_receive_buffer& rx);

// Writes all bytes to the record's socket under its send_lock, without
// SIGPIPE. The count written, or -1 when the record is free or a write fails.
int wss_send_all(wss_client* client, const void* data, size_t len);

// One frame to the connection with that identifier. Bytes written (header
// included), or -1 when no live connection has the identifier, the frame is
// too large to count in an int, or the write fails.
int wss_send_frame(uint64_t client_id, const void* data, size_t len, int opcode);
int wss_send_text(uint64_t client_id, const char* text);
int wss_send_binary(uint64_t client_id, const void* data, size_t len);

// One frame to every OPEN connection of the server on that port. The sum of
// the bytes written, or -1 at the first failed write (the loop stops there).
int wss_broadcast_frame(uint16_t port, const void* data, size_t len, int opcode);
int wss_broadcast_text(uint16_t port, const char* text);
int wss_broadcast_binary(uint16_t port, const void* data, size_t len);

// Keep-alive: sends a numbered PING to the connection with that identifier,
// or to every OPEN connection when none has it, and drops a connection whose
// unanswered PINGs exceed max_lag. A max_lag of 0 or less does nothing.
void wss_ping(uint64_t client_id, int max_lag);
