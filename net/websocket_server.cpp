#include "websocket_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>

#include "clock.h"
#include "small_thread.h"
#include "unique_fd.h"
#include "websocket_frames.h"
#include "websocket_handshake.h"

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
    // The time-out of the latest wss_start, applied at every accept.
    std::atomic<uint32_t> send_timeout_ms{0};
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
// followed the request here.
struct receive_buffer {
    unsigned char data[WSS_RECEIVE_BUFFER];
    size_t pos = 0;
    size_t count = 0;
};

// A connection whose upgrade request the accept loop is still reading.
struct pending_handshake {
    unique_fd fd;        // none: a free place
    uint64_t order = 0;  // arrival number; the smallest is the oldest
    int64_t deadline_ms = 0;
    std::string address;
    std::string port;
    receive_buffer rx;
};

// A refusal from a failing address, held by the accept loop until its delay
// is over; owned, so that held connections are closed when the loop ends.
struct delayed_refusal {
    unique_fd fd;  // none: a free place
    int64_t release_ms = 0;
    wss_refusal reason = wss_refusal::token_wrong;
    std::string address;
    std::string port;
};

// What an accept loop needs and keeps; only the accept loop's thread uses
// it, and it lives until the process ends.
struct accept_params {
    int listen_fd = -1;
    wss_server config;
    wss_fail_table fails;
    pending_handshake pending[WSS_PENDING_MAX];
    delayed_refusal delayed[WSS_DELAYED_MAX];
    uint64_t arrivals = 0;
};

// What an admitted connection's receive thread starts from: the 101 reply
// to send and the bytes that followed the request.
struct connection_start {
    wss_client* record = nullptr;
    std::string reply;
    receive_buffer rx;
};

void close_at_once(int fd) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

wss_error failure(const char* message) {
    return wss_error{message, errno};
}

// Accept errors that concern one would-be connection, not the listener:
// the next accept may well succeed.
bool transient_accept_error(int err) {
    switch (err) {
        case EINTR:
        case EAGAIN:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
        case ENETDOWN:
        case ENOPROTOOPT:
        case EHOSTDOWN:
        case ENONET:
        case EHOSTUNREACH:
        case ENETUNREACH:
            return true;
        default:
            return false;
    }
}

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

// When the receive thread last heard from its peer and whether a PING has
// gone out since.
struct silence {
    int64_t heard_ms = 0;
    int64_t pinged_ms = -1;  // -1: no PING since the peer was last heard
};

// Receives into buf once bytes are there, keeping the connection's clocks:
// a PING after idle_ping_ms of silence, the end when nothing arrives within
// idle_close_ms of it, and the end when a message that has begun pauses for
// message_timeout_ms. The bytes received, or 0 when the connection ends.
ssize_t receive(wss_client* c, uint64_t id, int fd, const wss_frame_parser& parser, silence& quiet,
                void* buf, size_t len) {
    const wss_server& cfg = c->config;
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
        pollfd pfd{fd, POLLIN, 0};
        const int64_t wait = due - now;
        int ready = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(wait, INT_MAX)));
        if (ready < 0 && errno != EINTR) return 0;
        if (ready <= 0) continue;
        ssize_t n = recv(fd, buf, len, 0);
        if (n < 0 && errno == EINTR) continue;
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
            wss_frame_event event = parser.feed(rx.data + rx.pos, rx.count - rx.pos, &used);
            rx.pos += used;
            if (!handle_event(c, id, parser, event)) return;
            continue;
        }
        size_t due = 0;
        unsigned char* room = parser.payload_room(&due);
        if (room != nullptr && due >= sizeof rx.data) {
            // A long payload goes straight into the message, never past its frame.
            ssize_t n = receive(c, id, fd, parser, quiet, room, due);
            if (n <= 0) return;
            if (!handle_event(c, id, parser, parser.payload_received(static_cast<size_t>(n))))
                return;
            continue;
        }
        ssize_t n = receive(c, id, fd, parser, quiet, rx.data, sizeof rx.data);
        if (n <= 0) return;
        rx.pos = 0;
        rx.count = static_cast<size_t>(n);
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

void fill_record(wss_client* c, int fd, const accept_params& params, const std::string& address,
                 const std::string& port) {
    c->config = params.config;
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

// The peer's numeric address and port texts; both empty when unreadable.
void peer_texts(const sockaddr_storage& addr, socklen_t addr_len, std::string* address,
                std::string* port) {
    char host[WSS_PEER_ADDRESS_MAX + 1];
    char serv[WSS_PEER_PORT_MAX + 1];
    address->clear();
    port->clear();
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), addr_len, host, sizeof host, serv,
                    sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        *address = host;
        *port = serv;
    }
}

// Gives a connection whose handshake passed a record and its receive
// thread, which sends the 101 reply; a full table closes it at once,
// without a reply. False only when the thread cannot be created (*error
// filled): the accept loop then ends.
bool admit(accept_params* params, pending_handshake& p, std::string reply, wss_error* error) {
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
        if (record) fill_record(record, p.fd.get(), *params, p.address, p.port);
    }
    if (!record) {
        close_at_once(p.fd.release());
        return true;
    }
    p.fd.release();  // the record's now
    auto start = std::make_unique<connection_start>();
    start->record = record;
    start->reply = std::move(reply);
    start->rx = p.rx;
    small_thread thread;
    if (thread.start(wss_client_thread, std::move(start)) == 0) {
        thread.detach();
    } else {
        *error = failure("Could not create the client thread!");
        // The record was filled for a thread that never ran: free it.
        std::lock_guard<std::mutex> table(st.client_table_lock);
        std::lock_guard<std::mutex> send(record->send_lock);
        close(record->sock);
        record->sock = -1;
        return false;
    }
    return true;
}

// Tells the application, then answers the handshake with an HTTP error and
// closes the connection. The accept loop's own socket, nobody else writes
// to it, and a fresh socket's buffer takes a reply this short at once.
void refuse(accept_params* params, unique_fd fd, const std::string& address,
            const std::string& port, wss_refusal reason) {
    server_state& st = server();
    const uint64_t id = take_client_id();
    if (params->config.events.on_refused) {
        {
            std::lock_guard<std::mutex> table(st.client_table_lock);
            st.refusing = refused_peer{id, address, port};
        }
        params->config.events.on_refused(id, reason);
        std::lock_guard<std::mutex> table(st.client_table_lock);
        st.refusing = refused_peer{};
    }
    const std::string_view reply =
        reason == wss_refusal::origin ? WSS_FORBIDDEN_REPLY : WSS_UNAUTHORIZED_REPLY;
    ssize_t n;
    do {
        n = send(fd.get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    close_at_once(fd.release());
}

// Holds the refusal of a failing address for its delay; closes the
// connection at once, without a reply, when that address already has one
// waiting or every place is taken.
void hold(accept_params* params, pending_handshake& p, wss_refusal reason) {
    delayed_refusal* place = nullptr;
    for (delayed_refusal& w : params->delayed) {
        if (w.fd && w.address == p.address) {
            place = nullptr;
            break;
        }
        if (!w.fd && !place) place = &w;
    }
    if (!place) {
        close_at_once(p.fd.release());
        return;
    }
    place->fd = std::move(p.fd);
    place->release_ms = monotonic_ms() + params->config.fail_delay_ms;
    place->reason = reason;
    place->address = p.address;
    place->port = p.port;
}

// A whole upgrade request has arrived: checks it first, so that a right
// token goes through at once whatever its address did before, and admits,
// refuses or silently drops the connection.
bool finish_handshake(accept_params* params, pending_handshake& p, size_t length,
                      wss_error* error) {
    const wss_server& cfg = params->config;
    p.rx.pos = length;
    std::string_view request(reinterpret_cast<const char*>(p.rx.data), length);
    if (!wss_origin_allowed(request, cfg.allowed_origins)) {
        refuse(params, std::move(p.fd), p.address, p.port, wss_refusal::origin);
        return true;
    }
    if (!cfg.auth_token.empty()) {
        const wss_token_verdict verdict = wss_check_token(request, cfg.auth_token);
        const int64_t now = monotonic_ms();
        if (verdict == wss_token_verdict::accepted) {
            wss_fail_forget(params->fails, p.address);
        } else {
            const wss_refusal reason = verdict == wss_token_verdict::missing
                                           ? wss_refusal::token_missing
                                           : wss_refusal::token_wrong;
            const bool delayed =
                cfg.fail_delay_ms > 0 && wss_fail_delayed(params->fails, p.address, now);
            wss_fail_record(params->fails, p.address, now);
            if (delayed) {
                hold(params, p, reason);
            } else {
                refuse(params, std::move(p.fd), p.address, p.port, reason);
            }
            return true;
        }
    }
    std::string protocol = wss_choose_protocol(request, cfg.protocols);
    if (wss_token_protocol_entry(protocol)) protocol.clear();
    std::string reply;
    if (wss_handshake_response(request, reply, protocol) != 0) {
        close_at_once(p.fd.release());
        return true;
    }
    return admit(params, p, std::move(reply), error);
}

// Reads what a pending connection has sent. False with *error filled when a
// finished handshake could not be admitted.
bool read_pending(accept_params* params, pending_handshake& p, wss_error* error) {
    constexpr std::string_view kEnd = "\r\n\r\n";
    receive_buffer& rx = p.rx;
    // One byte stays free: the request is always followed by a NUL.
    ssize_t n = recv(p.fd.get(), rx.data + rx.count, sizeof rx.data - 1 - rx.count, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
        close_at_once(p.fd.release());
        return true;
    }
    const size_t from = rx.count >= kEnd.size() - 1 ? rx.count - (kEnd.size() - 1) : 0;
    rx.count += static_cast<size_t>(n);
    std::string_view seen(reinterpret_cast<const char*>(rx.data), rx.count);
    const size_t end = seen.find(kEnd, from);
    if (end != std::string_view::npos) return finish_handshake(params, p, end + kEnd.size(), error);
    if (rx.count == sizeof rx.data - 1) close_at_once(p.fd.release());  // too long a head
    return true;
}

// Takes a new connection into the pending set, dropping the oldest pending
// one when every place is taken.
void add_pending(accept_params* params, int fd, const std::string& address,
                 const std::string& port) {
    pending_handshake* place = nullptr;
    for (pending_handshake& p : params->pending) {
        if (!p.fd) {
            place = &p;
            break;
        }
        if (!place || p.order < place->order) place = &p;
    }
    if (place->fd) close_at_once(place->fd.release());
    place->fd.reset(fd);
    place->order = ++params->arrivals;
    place->deadline_ms = monotonic_ms() + params->config.handshake_timeout_ms;
    place->address = address;
    place->port = port;
    std::memset(place->rx.data, 0, sizeof place->rx.data);
    place->rx.pos = 0;
    place->rx.count = 0;
}

// With every pending place taken, first reads what has already arrived, so
// that a request waiting to be read is never dropped for a newcomer: only
// connections still silent are then candidates. False with *error filled
// when a finished handshake could not be admitted.
bool make_room(accept_params* params, wss_error* error) {
    for (const pending_handshake& p : params->pending)
        if (!p.fd) return true;
    for (pending_handshake& p : params->pending)
        if (p.fd && !read_pending(params, p, error)) return false;
    return true;
}

// Drops pending connections past their deadline and sends the held refusals
// that are due. The time until the next of either is due, -1 when none is.
int expire_and_release(accept_params* params) {
    const int64_t now = monotonic_ms();
    int64_t next = -1;
    auto consider = [&](int64_t at) {
        if (next < 0 || at - now < next) next = at - now;
    };
    for (pending_handshake& p : params->pending) {
        if (!p.fd) continue;
        if (p.deadline_ms <= now) {
            close_at_once(p.fd.release());
        } else {
            consider(p.deadline_ms);
        }
    }
    for (delayed_refusal& w : params->delayed) {
        if (!w.fd) continue;
        if (w.release_ms <= now) {
            refuse(params, std::move(w.fd), w.address, w.port, w.reason);
        } else {
            consider(w.release_ms);
        }
    }
    return static_cast<int>(std::min<int64_t>(next, INT_MAX));
}

// Keep-alive probes from the kernel for a peer that vanished while neither
// side had anything to say; failures leave the connection without them.
void set_socket_options(int fd) {
    uint32_t timeout = server().send_timeout_ms.load();
    if (timeout != 0) {
        timeval tv{};
        tv.tv_sec = timeout / 1000;
        tv.tv_usec = static_cast<suseconds_t>(timeout % 1000) * 1000;
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &WSS_KEEPALIVE_IDLE_S, sizeof WSS_KEEPALIVE_IDLE_S);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &WSS_KEEPALIVE_INTERVAL_S,
               sizeof WSS_KEEPALIVE_INTERVAL_S);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &WSS_KEEPALIVE_COUNT, sizeof WSS_KEEPALIVE_COUNT);
}

// Accepts connections and reads their upgrade requests until the listener
// fails; returns that failure. One thread, sleeping in poll over the
// listener and the pending connections, waking also for the next deadline.
wss_error wss_accept_loop(accept_params* params) {
    std::string address;
    std::string port;
    pollfd fds[1 + WSS_PENDING_MAX];
    pending_handshake* owner[1 + WSS_PENDING_MAX];
    for (;;) {
        const int wait_ms = expire_and_release(params);
        size_t count = 0;
        fds[count++] = pollfd{params->listen_fd, POLLIN, 0};
        for (pending_handshake& p : params->pending) {
            if (!p.fd) continue;
            owner[count] = &p;
            fds[count++] = pollfd{p.fd.get(), POLLIN, 0};
        }
        int ready = poll(fds, count, wait_ms);
        if (ready < 0 && errno != EINTR) return failure("Error on accepting connections..");
        if (ready <= 0) continue;

        wss_error error;
        for (size_t i = 1; i < count; ++i) {
            if (fds[i].revents == 0 || !owner[i]->fd) continue;
            if (!read_pending(params, *owner[i], &error)) return error;
        }
        if ((fds[0].revents & POLLIN) == 0) continue;
        // Everything the backlog holds: a full backlog drops new connection
        // requests, and a dropped one retries only a second later.
        for (size_t taken = 0; taken < WSS_PENDING_MAX; ++taken) {
            sockaddr_storage addr{};
            socklen_t addr_len = sizeof addr;
            int fd = accept4(params->listen_fd, reinterpret_cast<sockaddr*>(&addr), &addr_len,
                             SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                if (transient_accept_error(errno)) continue;
                return failure("Error on accepting connections..");
            }
            set_socket_options(fd);
            peer_texts(addr, addr_len, &address, &port);
            if (!make_room(params, &error)) {
                close_at_once(fd);
                return error;
            }
            add_pending(params, fd, address, port);
        }
    }
}

void run_accept_thread(accept_params* params) {
    wss_error e = wss_accept_loop(params);
    if (params->config.events.on_accept_error) params->config.events.on_accept_error(e);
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

int wss_start(wss_server& config, wss_error* error) {
    server_state& st = server();
    st.send_timeout_ms = config.timeout_ms;
    auto fail = [error](const char* message) {
        if (error) *error = failure(message);
        return -1;
    };

    auto* params = new (std::nothrow) accept_params;
    if (!params) return fail("Unable to allocate ws parameters, out of memory!\n");
    std::unique_ptr<accept_params> owned(params);

    char port_text[8];
    snprintf(port_text, sizeof port_text, "%u", static_cast<unsigned>(config.port));
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(config.host.c_str(), port_text, &hints, &found) != 0)
        return fail("getaddrinfo() failed");
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> results(found, freeaddrinfo);

    int fd = -1;
    const addrinfo* chosen = nullptr;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd >= 0) {
            chosen = ai;
            break;
        }
    }
    if (fd < 0) return fail("couldn't find a port to bind to");
    auto close_listener = [&fd](const char* message, wss_error* out) {
        if (out) *out = failure(message);
        close(fd);
        return -1;
    };
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
        return close_listener("setsockopt(SO_REUSEADDR) failed", error);
    if (bind(fd, chosen->ai_addr, chosen->ai_addrlen) < 0)
        return close_listener("Bind failed", error);
    results.reset();
    if (listen(fd, WSS_LISTEN_BACKLOG) < 0) return close_listener("Unable to listen!\n", error);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return close_listener("Unable to listen!\n", error);

    if (config.port == 0) {
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
            char serv[NI_MAXSERV];
            if (getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, nullptr, 0, serv, sizeof serv,
                            NI_NUMERICSERV) == 0)
                config.port = static_cast<uint16_t>(atoi(serv));
        }
    }
    fputs("Waiting for incoming connections...\n", stdout);
    fflush(stdout);

    params->listen_fd = fd;
    params->config = config;
    if (config.thread_loop) {
        // The accept thread's for the life of the process.
        accept_params* kept = owned.release();
        small_thread thread;
        if (thread.start(run_accept_thread, kept) != 0) {
            delete kept;
            return close_listener("Could not create the client thread!", error);
        }
        thread.detach();
        return 0;
    }
    // Kept for ever like the accept thread's: connections point into it.
    wss_error e = wss_accept_loop(owned.release());
    close(fd);
    if (error) *error = e;
    return -1;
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
