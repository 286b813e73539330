#include "websocket_server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>

#include "clock.h"
#include "small_thread.h"
#include "websocket_frames.h"

namespace {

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
    small_thread timeout_thread;   // guarded by state_lock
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

// A refused handshake has no record: while on_refused runs, its identifier
// and peer texts are kept here so that the lookups still answer.
struct refused_peer {
    uint64_t client_id = 0;  // 0: none
    std::string address;
    std::string port;
};

struct server_state {
    wss_client clients[WSS_MAX_CLIENTS];
    std::mutex client_table_lock;
    std::mutex client_id_lock;
    uint64_t next_client_id = 1;
    refused_peer refusing;  // guarded by client_table_lock
};

// Created on first use and never destroyed: detached receive threads may
// still be using the table while the process exits.
server_state& server() {
    static server_state* const s = new server_state;
    return *s;
}

uint64_t take_client_id() {
    server_state& st = server();
    std::lock_guard<std::mutex> lock(st.client_id_lock);
    return st.next_client_id++;
}

// The received bytes not yet parsed: the handshake leaves the bytes that
// followed the request here. While a large message arrives, reads go to a
// larger buffer (the parser's receive_size()), let go once it is complete.
struct receive_buffer {
    unsigned char small[WSS_RECEIVE_BUFFER];
    std::unique_ptr<unsigned char[]> large;
    bool in_large = false;
    size_t pos = 0;
    size_t count = 0;

    unsigned char* data() { return in_large ? large.get() : small; }
    size_t size() const { return in_large ? WSS_LARGE_RECEIVE : sizeof small; }
    // Chooses the buffer of the next read; only while nothing is buffered.
    void choose(const wss_frame_parser& parser) {
        if (parser.receive_size() <= sizeof small) {
            large.reset();
        } else if (!large) {
            large.reset(new (std::nothrow) unsigned char[WSS_LARGE_RECEIVE]);
        }
        in_large = large != nullptr;
    }
};

// What an admitted connection's receive thread starts from: the 101 reply
// to send and the bytes that followed the request.
struct connection_start {
    wss_client* record = nullptr;
    std::string reply;
    receive_buffer rx;  // pos 0
};

// The live record with that identifier; call with client_table_lock held.
wss_client* find_locked(uint64_t client_id) {
    for (wss_client& c : server().clients)
        if (c.client_id == client_id) return c.sock != -1 ? &c : nullptr;
    return nullptr;
}

// The record of a live connection with that identifier, found under
// client_table_lock; the record stays valid memory, but the connection may
// end at any time after the lock is released.
wss_client* find_client(uint64_t client_id) {
    std::lock_guard<std::mutex> table(server().client_table_lock);
    return find_locked(client_id);
}

int read_state(wss_client* c) {
    std::lock_guard<std::mutex> lock(c->state_lock);
    return c->state;
}

// Marks the connection CLOSED and shuts its socket down; call with
// send_lock held and the record holding the connection.
void shut_down_locked(wss_client* c) {
    {
        std::lock_guard<std::mutex> lock(c->state_lock);
        c->state = WSS_STATE_CLOSED;
    }
    shutdown(c->sock, SHUT_RDWR);
}

// Writes all bytes, without SIGPIPE; *written gets what went out. 0 or -1.
int write_all(int fd, const unsigned char* data, size_t len, size_t* written) {
    size_t done = 0;
    int result = 0;
    while (done < len) {
        ssize_t n = send(fd, data + done, len - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result = -1;
            break;
        }
        done += static_cast<size_t>(n);
    }
    *written = done;
    return result;
}

// Writes all bytes to the record's socket under its send_lock while it still
// holds the connection client_id (a record found earlier may have been freed
// and taken by another client). A write that fails after part of the bytes
// went out leaves the peer inside a frame: the connection is shut down at
// once, so that no later frame is read as the rest of this one.
int send_to(wss_client* c, uint64_t client_id, const unsigned char* data, size_t len,
            size_t* written) {
    *written = 0;
    if (len > static_cast<size_t>(INT_MAX)) return -1;
    std::lock_guard<std::mutex> lock(c->send_lock);
    if (c->sock == -1 || c->client_id != client_id) return -1;
    if (write_all(c->sock, data, len, written) == 0) return static_cast<int>(len);
    if (*written > 0) shut_down_locked(c);
    return -1;
}

int send_frame_to(wss_client* c, uint64_t client_id, const void* data, size_t len, int opcode,
                  size_t* written) {
    const std::vector<unsigned char> frame = wss_build_frame(data, len, opcode);
    *written = 0;
    if (frame.empty()) return -1;
    return send_to(c, client_id, frame.data(), frame.size(), written);
}

// Sends the next numbered PING; the number it carried, or -1 when the
// numbers would wrap (no PING then).
int send_ping(wss_client* c, uint64_t client_id) {
    std::lock_guard<std::mutex> lock(c->ping_lock);
    if (c->ping_count == INT_MAX) return -1;
    const int number = ++c->ping_count;
    const unsigned char payload[4] = {
        static_cast<unsigned char>(number >> 24), static_cast<unsigned char>(number >> 16),
        static_cast<unsigned char>(number >> 8), static_cast<unsigned char>(number)};
    size_t written = 0;
    send_frame_to(c, client_id, payload, sizeof payload, WSS_OP_PING, &written);
    return number;
}

// Acts on one parsed event; false when the connection ends.
bool handle_event(wss_client* c, uint64_t id, wss_frame_parser& parser, wss_frame_event event) {
    size_t written = 0;
    switch (event) {
        case wss_frame_event::need_more:
        case wss_frame_event::fragment:
            return true;
        case wss_frame_event::message:
            if (c->config.events.on_message)
                c->config.events.on_message(id, parser.message_data(), parser.message_size(),
                                            parser.message_opcode());
            return true;
        case wss_frame_event::ping:
            return send_frame_to(c, id, parser.control_data(), parser.control_size(), WSS_OP_PONG,
                                 &written) >= 0;
        case wss_frame_event::pong: {
            int32_t number = 0;
            if (wss_pong_number(parser.control_data(), parser.control_size(), &number)) {
                std::lock_guard<std::mutex> lock(c->ping_lock);
                if (number >= 0 && number <= c->ping_count) c->last_pong = number;
            }
            return true;
        }
        case wss_frame_event::close: {
            {
                std::lock_guard<std::mutex> lock(c->state_lock);
                // Closing already (we sent the first close frame) or shut down.
                if (c->state != WSS_STATE_OPEN) return false;
                c->state = WSS_STATE_CLOSING;
            }
            const std::string reply = wss_close_reply(parser.control_data(), parser.control_size());
            send_frame_to(c, id, reply.data(), reply.size(), WSS_OP_CLOSE, &written);
            return false;
        }
        case wss_frame_event::fail:
            return false;
    }
    return false;
}

// When the receive thread last heard from its peer, whether a PING has gone
// out since, and the receive time-out the socket holds.
struct silence {
    int64_t heard_ms = 0;
    int64_t pinged_ms = -1;   // -1: no PING since the peer was last heard
    int64_t timeout_ms = -1;  // SO_RCVTIMEO as last set; -1: none
};

// Makes a receive on fd give up after about wait_ms (never more than
// WSS_DEADLINE_SLACK_MS late). Every read moves the deadline on by a little,
// which needs no new setting: only a deadline that came nearer than the
// slack, or lies beyond it, costs a system call. False when the socket
// refuses the time-out.
bool arm_receive_timeout(int fd, silence& quiet, int64_t wait_ms) {
    if (quiet.timeout_ms >= 0 && wait_ms + WSS_DEADLINE_SLACK_MS >= quiet.timeout_ms &&
        wait_ms <= quiet.timeout_ms + WSS_DEADLINE_SLACK_MS) {
        return true;
    }
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(wait_ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>(wait_ms % 1000) * 1000;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
        quiet.timeout_ms = -1;
        return false;
    }
    quiet.timeout_ms = wait_ms;
    return true;
}

// Receives into iov once bytes are there, keeping the connection's clocks:
// a PING after idle_ping_ms of silence, the end when nothing arrives within
// idle_close_ms of it, and the end when a message that has begun pauses for
// message_timeout_ms. The receive itself waits, with the socket's receive
// time-out at the next deadline, so that bytes cost one system call, not a
// poll and a read. The bytes received, or 0 when the connection ends.
ssize_t receive(wss_client* c, uint64_t id, int fd, const wss_frame_parser& parser, silence& quiet,
                iovec* iov, int iov_count) {
    const wss_server& cfg = c->config;
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = iov_count;
    for (;;) {
        const int64_t now = monotonic_ms();
        int64_t due = quiet.pinged_ms < 0 ? quiet.heard_ms + cfg.idle_ping_ms
                                          : quiet.pinged_ms + cfg.idle_close_ms;
        const bool in_message = parser.mid_message();
        if (in_message) due = std::min<int64_t>(due, quiet.heard_ms + cfg.message_timeout_ms);
        if (due <= now) {
            if (in_message && now >= quiet.heard_ms + cfg.message_timeout_ms) return 0;
            if (quiet.pinged_ms >= 0) return 0;
            send_ping(c, id);
            quiet.pinged_ms = now;
            continue;
        }
        const int64_t wait = std::min<int64_t>(due - now, INT_MAX);
        if (!arm_receive_timeout(fd, quiet, wait)) {
            pollfd pfd{fd, POLLIN, 0};
            int ready = poll(&pfd, 1, static_cast<int>(wait));
            if (ready < 0 && errno != EINTR) return 0;
            if (ready <= 0) continue;
        }
        ssize_t n = recvmsg(fd, &msg, 0);
        // A time-out (EAGAIN) goes round to the deadlines.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) return 0;
        quiet.heard_ms = monotonic_ms();
        quiet.pinged_ms = -1;
        return n;
    }
}

// Runs an OPEN connection until the peer closes or goes silent, a receive
// fails, the protocol is broken or a close frame was handled.
void frame_loop(wss_client* c, uint64_t id, int fd, receive_buffer& rx) {
    wss_frame_parser parser;
    silence quiet;
    quiet.heard_ms = monotonic_ms();
    for (;;) {
        if (rx.pos < rx.count) {
            // Looked at before each frame's first byte.
            parser.closing = read_state(c) == WSS_STATE_CLOSING;
            size_t used = 0;
            wss_frame_event event = parser.feed(rx.data() + rx.pos, rx.count - rx.pos, &used);
            rx.pos += used;
            if (!handle_event(c, id, parser, event)) return;
            continue;
        }
        // Inside a data frame's payload one read takes the rest of it straight
        // into the message, as far as the message may grow now, and what
        // follows into the receive buffer, so that the end of a fragment
        // costs no read of its own.
        iovec iov[2];
        int iov_count = 0;
        size_t due = 0;
        unsigned char* room = parser.payload_room(&due);
        if (room != nullptr) iov[iov_count++] = iovec{room, due};
        rx.choose(parser);
        iov[iov_count++] = iovec{rx.data(), rx.size()};
        ssize_t n = receive(c, id, fd, parser, quiet, iov, iov_count);
        if (n <= 0) return;
        const size_t into_room = room != nullptr ? std::min(static_cast<size_t>(n), due) : 0;
        rx.pos = 0;
        rx.count = static_cast<size_t>(n) - into_room;
        if (into_room > 0 && !handle_event(c, id, parser, parser.payload_received(into_room)))
            return;
    }
}

void drop(wss_client* c, uint64_t client_id) {
    std::lock_guard<std::mutex> send(c->send_lock);
    if (c->sock == -1 || c->client_id != client_id) return;
    shut_down_locked(c);
}

void wss_close_timeout(wss_client* c, uint64_t client_id) {
    std::unique_lock<std::mutex> lock(c->state_lock);
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(WSS_CLOSE_TIMEOUT_MS);
    bool closed =
        c->close_cond.wait_until(lock, deadline, [c] { return c->state == WSS_STATE_CLOSED; });
    lock.unlock();
    if (!closed) drop(c, client_id);
}

// The end of a connection, on its receive thread after on_close: waits for a
// pending close time-out, then closes the socket and frees the record. Only
// this thread closes the socket, so no other thread can reach a reused
// descriptor or record through a stale pointer.
void release_record(wss_client* c) {
    small_thread timer;
    {
        std::lock_guard<std::mutex> lock(c->state_lock);
        c->state = WSS_STATE_CLOSED;
        if (c->timeout_started) timer = std::move(c->timeout_thread);
        c->timeout_started = false;
    }
    c->close_cond.notify_all();
    if (timer.joinable()) timer.join();

    std::lock_guard<std::mutex> table(server().client_table_lock);
    std::lock_guard<std::mutex> send(c->send_lock);
    shutdown(c->sock, SHUT_RDWR);
    close(c->sock);
    c->sock = -1;
}

void wss_client_thread(std::unique_ptr<connection_start> start) {
    wss_client* c = start->record;
    // Fixed at admission; only this thread frees the record.
    const uint64_t id = c->client_id;
    const int fd = c->sock;
    const wss_events events = c->config.events;

    size_t written = 0;
    if (send_to(c, id, reinterpret_cast<const unsigned char*>(start->reply.data()),
                start->reply.size(), &written) >= 0) {
        {
            std::lock_guard<std::mutex> lock(c->state_lock);
            c->state = WSS_STATE_OPEN;
        }
        if (events.on_open) events.on_open(id);
        frame_loop(c, id, fd, start->rx);
        if (events.on_close) events.on_close(id);
    }
    start.reset();
    release_record(c);
}

void fill_record(wss_client* c, int fd, const wss_server& config, const std::string& address,
                 const std::string& port) {
    c->config = config;
    c->user = nullptr;
    {
        std::lock_guard<std::mutex> lock(c->ping_lock);
        c->last_pong = -1;
        c->ping_count = -1;
    }
    const uint64_t id = take_client_id();
    {
        std::lock_guard<std::mutex> lock(c->send_lock);
        c->sock = fd;
        c->client_id = id;
    }
    {
        std::lock_guard<std::mutex> lock(c->state_lock);
        c->state = WSS_STATE_CONNECTING;
        c->timeout_started = false;
    }
    c->peer_address = address;
    c->peer_port = port;
}

// Walks a record under client_table_lock for each live connection, until fn
// returns false.
void for_each_client(const std::function<bool(wss_client&)>& fn) {
    std::lock_guard<std::mutex> table(server().client_table_lock);
    for (wss_client& c : server().clients)
        if (c.sock != -1 && !fn(c)) return;
}

void probe(wss_client* c, uint64_t client_id, int max_lag) {
    if (read_state(c) != WSS_STATE_OPEN) return;
    bool lagging;
    {
        const int number = send_ping(c, client_id);
        if (number < 0) return;  // numbers would wrap; stop probing
        std::lock_guard<std::mutex> lock(c->ping_lock);
        lagging = static_cast<int64_t>(number) - c->last_pong > max_lag;
    }
    if (lagging) drop(c, client_id);
}

}  // namespace

std::string wss_error_text(const wss_error& e) {
    return e.message + ": " + strerror(e.error) + "\n";
}

wss_admission wss_admit(const wss_server& config, unique_fd& fd, const std::string& address,
                        const std::string& port, std::string reply, const unsigned char* rest,
                        size_t rest_len, wss_error* error) {
    server_state& st = server();
    wss_client* record = nullptr;
    {
        std::lock_guard<std::mutex> table(st.client_table_lock);
        for (wss_client& c : st.clients) {
            if (c.sock == -1) {
                record = &c;
                break;
            }
        }
        if (record) fill_record(record, fd.get(), config, address, port);
    }
    if (!record) return wss_admission::table_full;
    fd.release();  // the record's now
    auto start = std::make_unique<connection_start>();
    start->record = record;
    start->reply = std::move(reply);
    rest_len = std::min(rest_len, sizeof start->rx.small);
    std::memcpy(start->rx.small, rest, rest_len);
    start->rx.count = rest_len;
    small_thread thread;
    if (thread.start(wss_client_thread, std::move(start)) != 0) {
        if (error) *error = wss_error{"Could not create the client thread!", errno};
        // The record was filled for a thread that never ran: free it.
        std::lock_guard<std::mutex> table(st.client_table_lock);
        std::lock_guard<std::mutex> send(record->send_lock);
        close(record->sock);
        record->sock = -1;
        return wss_admission::no_thread;
    }
    thread.detach();
    return wss_admission::admitted;
}

void wss_announce_refusal(const wss_server& config, const std::string& address,
                          const std::string& port, wss_refusal reason) {
    server_state& st = server();
    const uint64_t id = take_client_id();
    if (!config.events.on_refused) return;
    {
        std::lock_guard<std::mutex> table(st.client_table_lock);
        st.refusing = refused_peer{id, address, port};
    }
    config.events.on_refused(id, reason);
    std::lock_guard<std::mutex> table(st.client_table_lock);
    st.refusing = refused_peer{};
}

int wss_client_state(uint64_t client_id) {
    std::lock_guard<std::mutex> table(server().client_table_lock);
    wss_client* c = find_locked(client_id);
    if (!c) return -1;
    std::lock_guard<std::mutex> lock(c->state_lock);
    return c->state;
}

std::optional<std::string> wss_client_address(uint64_t client_id) {
    std::lock_guard<std::mutex> table(server().client_table_lock);
    if (wss_client* c = find_locked(client_id)) return c->peer_address;
    const refused_peer& r = server().refusing;
    if (r.client_id != 0 && r.client_id == client_id) return r.address;
    return std::nullopt;
}

std::optional<std::string> wss_client_port(uint64_t client_id) {
    std::lock_guard<std::mutex> table(server().client_table_lock);
    if (wss_client* c = find_locked(client_id)) return c->peer_port;
    const refused_peer& r = server().refusing;
    if (r.client_id != 0 && r.client_id == client_id) return r.port;
    return std::nullopt;
}

void* wss_get_context(uint64_t client_id) {
    std::lock_guard<std::mutex> table(server().client_table_lock);
    wss_client* c = find_locked(client_id);
    return c ? c->config.context : nullptr;
}

void wss_set_user(uint64_t client_id, void* user) {
    std::lock_guard<std::mutex> table(server().client_table_lock);
    if (wss_client* c = find_locked(client_id)) c->user = user;
}

void* wss_get_user(uint64_t client_id) {
    std::lock_guard<std::mutex> table(server().client_table_lock);
    wss_client* c = find_locked(client_id);
    return c ? c->user : nullptr;
}

void wss_drop_client(uint64_t client_id) {
    if (wss_client* c = find_client(client_id)) drop(c, client_id);
}

int wss_close_client(uint64_t client_id) {
    wss_client* c = find_client(client_id);
    if (!c) return -1;
    const unsigned char normal[2] = {0x03, 0xE8};  // 1000, most significant byte first
    if (wss_send_frame(client_id, normal, sizeof normal, WSS_OP_CLOSE) < 0) return -1;

    std::lock_guard<std::mutex> send(c->send_lock);
    if (c->sock == -1 || c->client_id != client_id) return 0;  // ended meanwhile
    std::lock_guard<std::mutex> lock(c->state_lock);
    if (c->state == WSS_STATE_OPEN) {
        if (c->timeout_thread.start(wss_close_timeout, c, client_id) != 0) {
            return -1;  // still OPEN: the close frame went, the peer may answer it
        }
        c->state = WSS_STATE_CLOSING;
        c->timeout_started = true;
    }
    return 0;
}

int wss_send_frame(uint64_t client_id, const void* data, size_t len, int opcode, size_t* written) {
    size_t sent = 0;
    int result = -1;
    if (wss_client* c = find_client(client_id)) {
        result = send_frame_to(c, client_id, data, len, opcode, &sent);
    }
    if (written) *written = sent;
    return result;
}

int wss_send_text(uint64_t client_id, const char* text, size_t* written) {
    if (written) *written = 0;
    if (!text) return -1;
    return wss_send_frame(client_id, text, std::strlen(text), WSS_OP_TEXT, written);
}

int wss_send_binary(uint64_t client_id, const void* data, size_t len) {
    return wss_send_frame(client_id, data, len, WSS_OP_BINARY);
}

int wss_broadcast_frame(uint16_t port, const void* data, size_t len, int opcode) {
    const std::vector<unsigned char> frame = wss_build_frame(data, len, opcode);
    if (frame.empty()) return -1;
    int64_t total = 0;
    bool failed = false;
    for_each_client([&](wss_client& c) {
        if (read_state(&c) != WSS_STATE_OPEN || c.config.port != port) return true;
        size_t written = 0;
        int n = send_to(&c, c.client_id, frame.data(), frame.size(), &written);
        if (n < 0) {
            failed = true;
            return false;
        }
        total += n;
        return true;
    });
    if (failed) return -1;
    return total > INT_MAX ? INT_MAX : static_cast<int>(total);
}

int wss_broadcast_text(uint16_t port, const char* text) {
    if (!text) return -1;
    return wss_broadcast_frame(port, text, std::strlen(text), WSS_OP_TEXT);
}

int wss_broadcast_binary(uint16_t port, const void* data, size_t len) {
    return wss_broadcast_frame(port, data, len, WSS_OP_BINARY);
}

void wss_ping(uint64_t client_id, int max_lag) {
    if (max_lag <= 0) return;
    if (wss_client* c = find_client(client_id)) {
        probe(c, client_id, max_lag);
        return;
    }
    for_each_client([&](wss_client& c) {
        probe(&c, c.client_id, max_lag);
        return true;
    });
}
