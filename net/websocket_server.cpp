#include "websocket_server.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "websocket_frames.h"
#include "websocket_handshake.h"

namespace {

struct server_state {
    wss_client clients[WSS_MAX_CLIENTS];
    std::mutex client_table_lock;
    std::mutex client_id_lock;
    uint64_t next_client_id = 1;
    // The time-out of the latest wss_start, applied at every accept.
    std::atomic<uint32_t> send_timeout_ms{0};
};

// Created on first use and never destroyed: detached receive threads may
// still be using the table while the process exits.
server_state& server() {
    static server_state* const s = new server_state;
    return *s;
}

// What an accept loop needs; lives until the process ends.
struct accept_params {
    int listen_fd = -1;
    wss_server config;
};

[[noreturn]] void fatal(const char* message) {
    fflush(stdout);
    perror(message);
    _exit(255);
}

// Accept errors that concern one would-be connection, not the listener:
// the next accept may well succeed.
bool transient_accept_error(int err) {
    switch (err) {
        case EINTR:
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

// Reads the upgrade request, which may arrive in several pieces, until its
// blank line or a full buffer; gives up after timeout_ms so a silent client
// cannot hold a record for ever. Returns the request's length including the
// blank line, or 0.
size_t read_request(int fd, wss_receive_buffer& rx, uint32_t timeout_ms) {
    constexpr std::string_view kEnd = "\r\n\r\n";
    std::memset(rx.data, 0, sizeof rx.data);
    size_t count = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (count < sizeof rx.data - 1) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        pollfd pfd{fd, POLLIN, 0};
        int ready = poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return 0;
        ssize_t n = recv(fd, rx.data + count, sizeof rx.data - 1 - count, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        size_t from = count >= kEnd.size() - 1 ? count - (kEnd.size() - 1) : 0;
        count += static_cast<size_t>(n);
        std::string_view seen(reinterpret_cast<const char*>(rx.data), count);
        size_t end = seen.find(kEnd, from);
        if (end != std::string_view::npos) {
            rx.count = count;
            rx.pos = end + kEnd.size();
            return rx.pos;
        }
    }
    return 0;
}

// The opening handshake; true when the 101 reply went out. Bytes behind the
// request stay in rx as the start of the frame stream.
bool handshake(wss_client* c, int fd, wss_receive_buffer& rx) {
    size_t length = read_request(fd, rx, c->config.handshake_timeout_ms);
    if (length == 0) return false;
    std::string_view request(reinterpret_cast<const char*>(rx.data), length);
    if (!wss_origin_allowed(request, c->config.allowed_origins)) {
        wss_send_all(c, WSS_FORBIDDEN_REPLY.data(), WSS_FORBIDDEN_REPLY.size());
        return false;
    }
    std::string reply;
    if (wss_handshake_response(request, reply) != 0) return false;
    return wss_send_all(c, reply.data(), reply.size()) >= 0;
}

void wss_close_timeout(wss_client* c, uint64_t client_id) {
    std::unique_lock<std::mutex> lock(c->state_lock);
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(WSS_CLOSE_TIMEOUT_MS);
    bool closed =
        c->close_cond.wait_until(lock, deadline, [c] { return c->state == WSS_STATE_CLOSED; });
    lock.unlock();
    if (!closed) wss_drop_client(c, client_id);
}

// The end of a connection, on its receive thread after on_close: waits for a
// pending close time-out, then closes the socket and frees the record. Only
// this thread closes the socket, so no other thread can reach a reused
// descriptor or record through a stale pointer.
void release_record(wss_client* c) {
    std::thread timer;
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

void wss_client_thread(wss_client* c) {
    // Fixed at accept; only this thread frees the record.
    const uint64_t id = c->client_id;
    const int fd = c->sock;
    const wss_events events = c->config.events;

    wss_receive_buffer rx;
    if (handshake(c, fd, rx)) {
        {
            std::lock_guard<std::mutex> lock(c->state_lock);
            c->state = WSS_STATE_OPEN;
        }
        if (events.on_open) events.on_open(id);
        wss_frame_loop(c, rx);
        if (events.on_close) events.on_close(id);
    }
    release_record(c);
}

void fill_record(wss_client* c, int fd, const accept_params& params, const sockaddr_storage& addr,
                 socklen_t addr_len) {
    server_state& st = server();
    c->config = params.config;
    c->user = nullptr;
    {
        std::lock_guard<std::mutex> lock(c->ping_lock);
        c->last_pong = -1;
        c->ping_count = -1;
    }
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(st.client_id_lock);
        id = st.next_client_id++;
    }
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
    char host[WSS_PEER_ADDRESS_MAX + 1];
    char port[WSS_PEER_PORT_MAX + 1];
    c->peer_address.clear();
    c->peer_port.clear();
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&addr), addr_len, host, sizeof host, port,
                    sizeof port, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
        c->peer_address = host;
        c->peer_port = port;
    }
}

[[noreturn]] void wss_accept_loop(accept_params* params) {
    server_state& st = server();
    for (;;) {
        sockaddr_storage addr{};
        socklen_t addr_len = sizeof addr;
        int fd =
            accept4(params->listen_fd, reinterpret_cast<sockaddr*>(&addr), &addr_len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (transient_accept_error(errno)) continue;
            fatal("Error on accepting connections..");
        }
        uint32_t timeout = st.send_timeout_ms.load();
        if (timeout != 0) {
            timeval tv{};
            tv.tv_sec = timeout / 1000;
            tv.tv_usec = static_cast<suseconds_t>(timeout % 1000) * 1000;
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        }

        wss_client* record = nullptr;
        {
            std::lock_guard<std::mutex> table(st.client_table_lock);
            for (wss_client& c : st.clients) {
                if (c.sock == -1) {
                    record = &c;
                    break;
                }
            }
            if (record) fill_record(record, fd, *params, addr, addr_len);
        }
        if (!record) {
            // Table full: the client gets no reply at all.
            shutdown(fd, SHUT_RDWR);
            close(fd);
            continue;
        }
        try {
            std::thread(wss_client_thread, record).detach();
        } catch (const std::exception&) {
            fatal("Could not create the client thread!");
        }
    }
}

}  // namespace

int wss_start(wss_server& config) {
    server_state& st = server();
    st.send_timeout_ms = config.timeout_ms;

    auto* params = new (std::nothrow) accept_params;
    if (!params) fatal("Unable to allocate ws parameters, out of memory!\n");

    char port_text[8];
    snprintf(port_text, sizeof port_text, "%u", static_cast<unsigned>(config.port));
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(config.host.c_str(), port_text, &hints, &found) != 0)
        fatal("getaddrinfo() failed");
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
    if (fd < 0) fatal("couldn't find a port to bind to");
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
        fatal("setsockopt(SO_REUSEADDR) failed");
    if (bind(fd, chosen->ai_addr, chosen->ai_addrlen) < 0) fatal("Bind failed");
    results.reset();
    if (listen(fd, WSS_LISTEN_BACKLOG) < 0) fatal("Unable to listen!\n");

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
        try {
            std::thread(wss_accept_loop, params).detach();
        } catch (const std::exception&) {
            fatal("Could not create the client thread!");
        }
        return 0;
    }
    wss_accept_loop(params);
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
    wss_client* c = find_locked(client_id);
    if (!c) return std::nullopt;
    return c->peer_address;
}

std::optional<std::string> wss_client_port(uint64_t client_id) {
    std::lock_guard<std::mutex> table(server().client_table_lock);
    wss_client* c = find_locked(client_id);
    if (!c) return std::nullopt;
    return c->peer_port;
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

wss_client* wss_find_client(uint64_t client_id) {
    std::lock_guard<std::mutex> table(server().client_table_lock);
    return find_locked(client_id);
}

void wss_for_each_client(const std::function<bool(wss_client&)>& fn) {
    std::lock_guard<std::mutex> table(server().client_table_lock);
    for (wss_client& c : server().clients)
        if (c.sock != -1 && !fn(c)) return;
}

void wss_drop_client(wss_client* c, uint64_t client_id) {
    std::lock_guard<std::mutex> send(c->send_lock);
    if (c->sock == -1 || c->client_id != client_id) return;
    {
        std::lock_guard<std::mutex> lock(c->state_lock);
        c->state = WSS_STATE_CLOSED;
    }
    shutdown(c->sock, SHUT_RDWR);
}

int wss_close_client(uint64_t client_id) {
    wss_client* c = wss_find_client(client_id);
    if (!c) return -1;
    const unsigned char normal[2] = {0x03, 0xE8};  // 1000, most significant byte first
    if (wss_send_frame(client_id, normal, sizeof normal, WSS_OP_CLOSE) < 0) return -1;

    std::lock_guard<std::mutex> send(c->send_lock);
    if (c->sock == -1 || c->client_id != client_id) return 0;  // ended meanwhile
    std::lock_guard<std::mutex> lock(c->state_lock);
    if (c->state == WSS_STATE_OPEN) {
        c->state = WSS_STATE_CLOSING;
        try {
            c->timeout_thread = std::thread(wss_close_timeout, c, client_id);
        } catch (const std::exception&) {
            fatal("Unable to create timeout thread\n");
        }
        c->timeout_started = true;
    }
    return 0;
}
