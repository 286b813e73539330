#include "websocket_accept.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "clock.h"
#include "small_thread.h"
#include "websocket_frames.h"
#include "websocket_handshake.h"

namespace {

// The request read so far; pos marks where it ends once it is whole, and the
// bytes after it go with the connection to its receive thread.
struct request_buffer {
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
    request_buffer rx;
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

// Tells the application, then answers the handshake with an HTTP error and
// closes the connection. The accept loop's own socket, nobody else writes
// to it, and a fresh socket's buffer takes a reply this short at once.
void refuse(accept_params* params, unique_fd fd, const std::string& address,
            const std::string& port, wss_refusal reason) {
    wss_announce_refusal(params->config, address, port, reason);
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
    const wss_admission admission =
        wss_admit(params->config, p.fd, p.address, p.port, std::move(reply), p.rx.data + p.rx.pos,
                  p.rx.count - p.rx.pos, error);
    // A full table closes the connection at once, without a reply.
    if (admission == wss_admission::table_full) close_at_once(p.fd.release());
    return admission != wss_admission::no_thread;
}

// Reads what a pending connection has sent. False with *error filled when a
// finished handshake could not be admitted.
bool read_pending(accept_params* params, pending_handshake& p, wss_error* error) {
    constexpr std::string_view kEnd = "\r\n\r\n";
    request_buffer& rx = p.rx;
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

// The server's own send time-out (0: none), and keep-alive probes from the
// kernel for a peer that vanished while neither side had anything to say;
// failures leave the connection without them.
void set_socket_options(int fd, uint32_t timeout) {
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
            set_socket_options(fd, params->config.timeout_ms);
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

}  // namespace

unique_fd wss_listen(wss_server& config, wss_error* error) {
    auto fail = [error](const char* message) {
        if (error) *error = failure(message);
        return unique_fd();
    };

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

    unique_fd fd;
    const addrinfo* chosen = nullptr;
    for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
        fd.reset(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (fd) {
            chosen = ai;
            break;
        }
    }
    if (!fd) return fail("couldn't find a port to bind to");
    // The report is taken before the socket is closed, which could change errno.
    auto close_listener = [&fd, &fail](const char* message) {
        unique_fd none = fail(message);
        fd.reset();
        return none;
    };
    int one = 1;
    if (setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0)
        return close_listener("setsockopt(SO_REUSEADDR) failed");
    if (bind(fd.get(), chosen->ai_addr, chosen->ai_addrlen) < 0)
        return close_listener("Bind failed");
    results.reset();
    if (listen(fd.get(), WSS_LISTEN_BACKLOG) < 0) return close_listener("Unable to listen!\n");
    int flags = fcntl(fd.get(), F_GETFL);
    if (flags < 0 || fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
        return close_listener("Unable to listen!\n");

    if (config.port == 0) {
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
            char serv[NI_MAXSERV];
            if (getnameinfo(reinterpret_cast<sockaddr*>(&bound), len, nullptr, 0, serv, sizeof serv,
                            NI_NUMERICSERV) == 0)
                config.port = static_cast<uint16_t>(atoi(serv));
        }
    }
    return fd;
}

wss_error wss_serve(unique_fd listener, const wss_server& config) {
    auto* params = new (std::nothrow) accept_params;
    if (!params) return failure("Unable to allocate ws parameters, out of memory!\n");
    // Kept for ever, like the accept thread's: connections point into it.
    params->listen_fd = listener.get();
    params->config = config;
    return wss_accept_loop(params);
}

int wss_start(wss_server& config, wss_error* error) {
    unique_fd listener = wss_listen(config, error);
    if (!listener) return -1;
    if (!config.thread_loop) {
        wss_error e = wss_serve(std::move(listener), config);
        if (error) *error = e;
        return -1;
    }
    auto* params = new (std::nothrow) accept_params;
    if (!params) {
        if (error) *error = failure("Unable to allocate ws parameters, out of memory!\n");
        return -1;
    }
    // The accept thread's for the life of the process, listener included.
    params->listen_fd = listener.get();
    params->config = config;
    small_thread thread;
    if (thread.start(run_accept_thread, params) != 0) {
        if (error) *error = failure("Could not create the client thread!");
        delete params;
        return -1;
    }
    listener.release();
    thread.detach();
    return 0;
}
