// The WebSocket server's connection table: a fixed table of WSS_MAX_CLIENTS
// open connections with one receive thread each, connections named by a
// 64-bit identifier that is never reused, the application's callbacks, the
// ping of silent connections, and every send. The listener and its accept
// loop, which read the upgrade requests and hand admitted connections over
// here, are websocket_accept.h's; the frames are the codec's
// (websocket_frames.h). Texts returned by the lookups are copies owned by
// the caller; the connection records and their locks stay inside this module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "unique_fd.h"
#include "websocket_auth.h"

constexpr size_t WSS_MAX_CLIENTS = 8;
constexpr int WSS_LISTEN_BACKLOG = 8;
// How long a server-initiated close waits for the peer's close frame.
constexpr int WSS_CLOSE_TIMEOUT_MS = 500;
// Time an accepted connection has to deliver its whole upgrade request.
constexpr uint32_t WSS_HANDSHAKE_TIMEOUT_MS = 3000;
// Longest peer address and port texts kept in a record.
constexpr size_t WSS_PEER_ADDRESS_MAX = 1024;
constexpr size_t WSS_PEER_PORT_MAX = 31;
// Connections whose upgrade request is still being read. The accept loop
// reads them itself, so they take none of the WSS_MAX_CLIENTS records and no
// thread; when all places are taken the oldest is dropped for a newcomer, so
// that silent connections cannot keep a prompt client out.
constexpr size_t WSS_PENDING_MAX = 32;
// Refusals from failing addresses that wait out their delay before the 401
// goes out, held by the accept loop: one per address, and any beyond are
// closed at once without a reply.
constexpr size_t WSS_DELAYED_MAX = 8;
// A connection silent this long is sent a PING; if nothing at all arrives
// within WSS_IDLE_CLOSE_MS more, the peer is taken for gone and dropped, so
// that vanished peers do not hold the table for ever. Browsers answer PINGs
// by themselves.
constexpr uint32_t WSS_IDLE_PING_MS = 30000;
constexpr uint32_t WSS_IDLE_CLOSE_MS = 30000;
// A message (or frame) that has begun must go on arriving: a pause this long
// inside it ends the connection.
constexpr uint32_t WSS_MESSAGE_TIMEOUT_MS = 10000;
// How late those deadlines may be met: a receive waits with the socket's own
// time-out, which is set again only when a deadline moves by more.
constexpr int64_t WSS_DEADLINE_SLACK_MS = 10;
// TCP keep-alive of accepted sockets, for peers that vanish while the
// server has nothing to say: first probe, interval, probes before giving up.
constexpr int WSS_KEEPALIVE_IDLE_S = 60;
constexpr int WSS_KEEPALIVE_INTERVAL_S = 10;
constexpr int WSS_KEEPALIVE_COUNT = 3;

constexpr int WSS_STATE_CONNECTING = 0;  // accepted; opening handshake not finished
constexpr int WSS_STATE_OPEN = 1;        // 101 reply sent; messages flow
constexpr int WSS_STATE_CLOSING = 2;     // a close frame was received or sent
constexpr int WSS_STATE_CLOSED = 3;      // the connection is shut down

constexpr int WSS_MESSAGE_TEXT = 1;
constexpr int WSS_MESSAGE_BINARY = 2;

// A failure of the listener or of the accept loop: the message the server
// reports and the system error (errno) behind it.
struct wss_error {
    std::string message;
    int error = 0;
};
// The report as the system's error report writes it: the message, ": ", the
// text of the error, a line feed.
std::string wss_error_text(const wss_error& e);

// Why a handshake was answered with an HTTP error instead of 101.
enum class wss_refusal {
    origin,         // 403: a browser page of another site
    token_missing,  // 401: the server wants a token and none came
    token_wrong,    // 401: a token that is not the server's
};

// The application's callbacks, all run on the connection's receive thread
// with no server lock held. on_message gets the message bytes followed by a
// NUL (null for an empty message), valid only during the call.
struct wss_events {
    void (*on_open)(uint64_t client_id) = nullptr;
    void (*on_close)(uint64_t client_id) = nullptr;
    void (*on_message)(uint64_t client_id, const char* data, size_t size, int type) = nullptr;
    // With thread_loop set, a failure of the accept loop on its own thread
    // is handed here (the loop has ended); without it, nobody hears of it.
    void (*on_accept_error)(const wss_error& error) = nullptr;
    // A handshake refused with an HTTP error, just before the reply goes
    // out, on the accept loop's thread: the connection's peer texts answer
    // for client_id during the call. Neither on_open nor on_close follows.
    void (*on_refused)(uint64_t client_id, wss_refusal reason) = nullptr;
};

struct wss_server {
    std::string host;         // resolved as a host name or numeric address
    uint16_t port = 0;        // 0 picks a free port, written back by wss_start
    int thread_loop = 0;      // nonzero: accept on a new thread and return
    uint32_t timeout_ms = 0;  // send time-out of this server's sockets; 0 = none
    wss_events events;
    void* context = nullptr;  // copied into every connection record
    // A client that has not sent its whole upgrade request by then is dropped.
    uint32_t handshake_timeout_ms = WSS_HANDSHAKE_TIMEOUT_MS;
    // Silence before a PING, and the wait for any byte after it.
    uint32_t idle_ping_ms = WSS_IDLE_PING_MS;
    uint32_t idle_close_ms = WSS_IDLE_CLOSE_MS;
    // Longest pause inside a message.
    uint32_t message_timeout_ms = WSS_MESSAGE_TIMEOUT_MS;
    // Browser origins (e.g. "https://console.example") that may connect in
    // addition to pages served from the router's own address or local name.
    std::vector<std::string> allowed_origins;
    // When not empty, a handshake must carry this token (websocket_auth.h)
    // or is answered 401; the refusals of addresses that keep failing are
    // slowed down, a right token never.
    std::string auth_token;
    // How long the refusal of a failing address waits before it goes out.
    uint32_t fail_delay_ms = WSS_FAIL_DELAY_MS;
    // Subprotocols this server speaks; the first one the client offers is
    // named in the 101 reply. Token entries are never named.
    std::vector<std::string> protocols;
};

// For the accept loop: gives a connection whose handshake passed a record
// of the table and its receive thread, which sends the 101 reply and then
// parses rest (rest_len bytes that followed the request) before reading
// more. The record takes fd unless the table is full, when it stays the
// caller's. no_thread: the thread could not be created (*error filled).
enum class wss_admission { admitted, table_full, no_thread };
wss_admission wss_admit(const wss_server& config, unique_fd& fd, const std::string& address,
                        const std::string& port, std::string reply, const unsigned char* rest,
                        size_t rest_len, wss_error* error);
// For the accept loop: a refused handshake takes an identifier, and
// config's on_refused hears of it while the lookups answer for it with the
// peer texts given.
void wss_announce_refusal(const wss_server& config, const std::string& address,
                          const std::string& port, wss_refusal reason);

// The connection's state, or -1 when no live connection has that identifier.
int wss_client_state(uint64_t client_id);
std::optional<std::string> wss_client_address(uint64_t client_id);
std::optional<std::string> wss_client_port(uint64_t client_id);
void* wss_get_context(uint64_t client_id);
void wss_set_user(uint64_t client_id, void* user);
void* wss_get_user(uint64_t client_id);

// Starts the closing handshake from the server side: sends close code 1000
// and shuts the connection down if the peer has not answered within
// WSS_CLOSE_TIMEOUT_MS. 0, or -1 for an unknown identifier, a failed send or
// a close thread that cannot be started.
int wss_close_client(uint64_t client_id);

// Ends a connection from any thread: marks it CLOSED and shuts its socket
// down, which wakes its receive thread; that thread calls on_close and frees
// the record. Nothing when no live connection has that identifier.
void wss_drop_client(uint64_t client_id);

// One frame to the connection with that identifier. Bytes written (header
// included), or -1 when no live connection has the identifier, the frame is
// too large to count in an int, or the write fails. *written, when given,
// gets the bytes that went out even on failure: a frame that failed part-way
// has broken the stream, so the connection is then dropped and nothing more
// is ever written to it.
int wss_send_frame(uint64_t client_id, const void* data, size_t len, int opcode,
                   size_t* written = nullptr);
int wss_send_text(uint64_t client_id, const char* text, size_t* written = nullptr);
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
