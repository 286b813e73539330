// The WebSocket server's listener and connections: a fixed table of
// WSS_MAX_CLIENTS records, one receive thread per connection, connections
// named by a 64-bit identifier that is never reused, and the application's
// three callbacks. Texts returned by the lookups are copies owned by the caller.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

constexpr size_t WSS_MAX_CLIENTS = 8;
constexpr int WSS_LISTEN_BACKLOG = 8;
// How long a server-initiated close waits for the peer's close frame.
constexpr int WSS_CLOSE_TIMEOUT_MS = 500;
// Default time an accepted connection has to deliver its upgrade request.
constexpr uint32_t WSS_HANDSHAKE_TIMEOUT_MS = 10000;
// Longest peer address and port texts kept in a record.
constexpr size_t WSS_PEER_ADDRESS_MAX = 1024;
constexpr size_t WSS_PEER_PORT_MAX = 31;

constexpr int WSS_STATE_CONNECTING = 0;  // accepted; opening handshake not finished
constexpr int WSS_STATE_OPEN = 1;        // 101 reply sent; messages flow
constexpr int WSS_STATE_CLOSING = 2;     // a close frame was received or sent
constexpr int WSS_STATE_CLOSED = 3;      // the connection is shut down

constexpr int WSS_MESSAGE_TEXT = 1;
constexpr int WSS_MESSAGE_BINARY = 2;

// The application's callbacks, all run on the connection's receive thread
// with no server lock held. on_message gets the message bytes followed by a
// NUL (null for an empty message), valid only during the call.
struct wss_events {
    void (*on_open)(uint64_t client_id) = nullptr;
    void (*on_close)(uint64_t client_id) = nullptr;
    void (*on_message)(uint64_t client_id, const char* data, size_t size, int type) = nullptr;
};

struct wss_server {
    std::string host;         // resolved as a host name or numeric address
    uint16_t port = 0;        // 0 picks a free port, written back by wss_start
    int thread_loop = 0;      // nonzero: accept on a new thread and return
    uint32_t timeout_ms = 0;  // send time-out of every accepted socket; 0 = none
    wss_events events;
    void* context = nullptr;  // copied into every connection record
    // A client that has not sent its whole upgrade request by then is dropped.
    uint32_t handshake_timeout_ms = WSS_HANDSHAKE_TIMEOUT_MS;
    // Browser origins (e.g. "https://console.example") that may connect in
    // addition to pages served from the router's own address or local name.
    std::vector<std::string> allowed_origins;
};

// One connection record. The table owns the records for the life of the
// process; the application names connections only by client_id.
// Lock order: client_table_lock, then ping_lock, then send_lock, then state_lock.
struct wss_client {
    // -1 marks a free record. sock and client_id change only with both
    // client_table_lock and send_lock held, so either lock makes them stable.
    int sock = -1;
    int state = WSS_STATE_CLOSED;  // guarded by state_lock
    wss_server config;
    std::mutex state_lock;
    std::condition_variable close_cond;
    std::thread timeout_thread;    // guarded by state_lock
    bool timeout_started = false;  // guarded by state_lock
    std::mutex send_lock;
    std::string peer_address;
    std::string peer_port;
    int last_pong = -1;   // guarded by ping_lock
    int ping_count = -1;  // guarded by ping_lock
    std::mutex ping_lock;
    void* user = nullptr;
    uint64_t client_id = UINT64_MAX;
};

// Sets up the listener and runs the accept loop: on a new detached thread
// (thread_loop set, returns 0) or on this one (never returns). Every failure
// prints its message and ends the process with status 255.
int wss_start(wss_server& config);

// The connection's state, or -1 when no live connection has that identifier.
int wss_client_state(uint64_t client_id);
std::optional<std::string> wss_client_address(uint64_t client_id);
std::optional<std::string> wss_client_port(uint64_t client_id);
void* wss_get_context(uint64_t client_id);
void wss_set_user(uint64_t client_id, void* user);
void* wss_get_user(uint64_t client_id);

// Starts the closing handshake from the server side: sends close code 1000
// and shuts the connection down if the peer has not answered within
// WSS_CLOSE_TIMEOUT_MS. 0, or -1 for an unknown identifier or a failed send.
int wss_close_client(uint64_t client_id);

// For the frame layer. The record of a live connection with that identifier,
// found under client_table_lock; the record stays valid memory, but the
// connection may end at any time after the lock is released.
wss_client* wss_find_client(uint64_t client_id);
// Calls fn for each live record in index order with client_table_lock held,
// until fn returns false.
void wss_for_each_client(const std::function<bool(wss_client&)>& fn);
// Ends a connection from outside its receive thread: marks it CLOSED and
// shuts its socket down, which wakes the receive thread; that thread calls
// on_close and frees the record. Does nothing when the record no longer
// holds that connection. Takes the record's send_lock and state_lock.
void wss_drop_client(wss_client* client, uint64_t client_id);
