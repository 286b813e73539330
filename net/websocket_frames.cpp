#include "websocket_frames.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr unsigned char kFin = 0x80;
constexpr unsigned char kReservedBits = 0x70;
constexpr unsigned char kOpcodeBits = 0x0F;
constexpr unsigned char kMask = 0x80;
constexpr unsigned char kLengthBits = 0x7F;
constexpr unsigned kLength16 = 126;
constexpr unsigned kLength64 = 127;
constexpr size_t kMaxHeader = 10;
constexpr unsigned char kProtocolError[2] = {0x03, 0xEA};  // close code 1002

// The growing buffer of one message. Its capacity doubles (up to the
// largest message) rather than growing by each fragment's length: growing
// exactly re-maps or copies the whole buffer once per fragment, which made a
// 16 MiB message in 4 KiB fragments several times slower than the wire.
struct message_buffer {
    char* data = nullptr;
    size_t capacity = 0;
    message_buffer() = default;
    message_buffer(const message_buffer&) = delete;
    message_buffer& operator=(const message_buffer&) = delete;
    ~message_buffer() { std::free(data); }
    bool reserve(size_t size) {
        if (size <= capacity) return true;
        size_t grown_capacity = std::max(size, std::min<size_t>(capacity * 2, WSS_MAX_MESSAGE + 1));
        void* grown = std::realloc(data, grown_capacity);
        if (!grown) return false;
        data = static_cast<char*>(grown);
        capacity = grown_capacity;
        return true;
    }
    void reset() {
        std::free(data);
        data = nullptr;
        capacity = 0;
    }
};

// Copies n bytes, XORing them with the 4-byte masking key starting at key
// byte `phase`; eight bytes at a time where possible. dst may equal src.
void unmask(unsigned char* dst, const unsigned char* src, size_t n, const unsigned char key[4],
            size_t phase) {
    unsigned char k[8];
    for (size_t i = 0; i < 8; ++i) k[i] = key[(phase + i) & 3];
    uint64_t kw;
    std::memcpy(&kw, k, 8);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, src + i, 8);
        w ^= kw;
        std::memcpy(dst + i, &w, 8);
    }
    for (; i < n; ++i) dst[i] = src[i] ^ k[i & 7];
}

ssize_t receive(int fd, void* buf, size_t len) {
    ssize_t n;
    do {
        n = recv(fd, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

bool read_byte(int fd, wss_receive_buffer& rx, unsigned char& byte) {
    if (rx.pos != 0 && rx.pos != rx.count) {
        byte = rx.data[rx.pos++];
        return true;
    }
    ssize_t n = receive(fd, rx.data, sizeof rx.data);
    if (n <= 0) return false;
    rx.count = static_cast<size_t>(n);
    byte = rx.data[0];
    rx.pos = 1;
    return true;
}

bool read_number(int fd, wss_receive_buffer& rx, size_t bytes, uint64_t& value) {
    value = 0;
    for (size_t i = 0; i < bytes; ++i) {
        unsigned char b;
        if (!read_byte(fd, rx, b)) return false;
        value = (value << 8) | b;
    }
    return true;
}

// Reads len payload bytes into dst, unmasked. Buffered bytes are taken
// first; a long remainder is received straight into place, never reading
// past this frame.
bool read_payload(int fd, wss_receive_buffer& rx, unsigned char* dst, uint64_t len,
                  const unsigned char key[4]) {
    size_t phase = 0;
    while (len > 0) {
        size_t n;
        if (rx.pos != 0 && rx.pos != rx.count) {
            n = static_cast<size_t>(std::min<uint64_t>(len, rx.count - rx.pos));
            unmask(dst, rx.data + rx.pos, n, key, phase);
            rx.pos += n;
        } else if (len >= sizeof rx.data) {
            ssize_t got = receive(fd, dst, static_cast<size_t>(len));
            if (got <= 0) return false;
            n = static_cast<size_t>(got);
            unmask(dst, dst, n, key, phase);
        } else {
            ssize_t got = receive(fd, rx.data, sizeof rx.data);
            if (got <= 0) return false;
            rx.count = static_cast<size_t>(got);
            n = static_cast<size_t>(std::min<uint64_t>(len, rx.count));
            unmask(dst, rx.data, n, key, phase);
            rx.pos = n;
        }
        dst += n;
        len -= n;
        phase = (phase + n) & 3;
    }
    return true;
}

bool reserved_opcode(int op) {
    return (op >= 3 && op <= 7) || op >= 11;
}

int read_state(wss_client* c) {
    std::lock_guard<std::mutex> lock(c->state_lock);
    return c->state;
}

// Close codes a peer may send on the wire.
bool valid_close_code(unsigned code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
           (code >= 3000 && code <= 4999);
}

// The whole frame in one buffer, so it normally leaves in a single write.
// Empty when it would be too large to report its size as an int.
std::vector<unsigned char> build_frame(const void* data, size_t len, int opcode) {
    std::vector<unsigned char> frame;
    if (len > static_cast<size_t>(INT_MAX) - kMaxHeader) return frame;
    frame.reserve(kMaxHeader + len);
    frame.push_back(static_cast<unsigned char>(kFin | (opcode & kOpcodeBits)));
    if (len <= 125) {
        frame.push_back(static_cast<unsigned char>(len));
    } else if (len <= 0xFFFF) {
        frame.push_back(kLength16);
        frame.push_back(static_cast<unsigned char>(len >> 8));
        frame.push_back(static_cast<unsigned char>(len));
    } else {
        frame.push_back(kLength64);
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<unsigned char>(static_cast<uint64_t>(len) >> shift));
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (len > 0) frame.insert(frame.end(), bytes, bytes + len);
    return frame;
}

int write_all(int fd, const unsigned char* data, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = send(fd, data + done, len - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(len);
}

// Sends to the record only while it still holds the connection `client_id`:
// a record found earlier may have been freed and taken by another client.
int send_to(wss_client* c, uint64_t client_id, const std::vector<unsigned char>& frame) {
    if (frame.empty()) return -1;
    std::lock_guard<std::mutex> lock(c->send_lock);
    if (c->sock == -1 || c->client_id != client_id) return -1;
    return write_all(c->sock, frame.data(), frame.size());
}

int send_frame_to(wss_client* c, uint64_t client_id, const void* data, size_t len, int opcode) {
    return send_to(c, client_id, build_frame(data, len, opcode));
}

}  // namespace

void wss_frame_loop(wss_client* c, wss_receive_buffer& rx) {
    const int fd = c->sock;
    const uint64_t id = c->client_id;
    const auto on_message = c->config.events.on_message;

    message_buffer msg;
    int msg_opcode = -1;  // -1: no message in progress
    uint64_t msg_length = 0;
    unsigned char control[WSS_MAX_CONTROL + 1];

    for (;;) {
        unsigned char b0, b1;
        if (!read_byte(fd, rx, b0) || (b0 & kReservedBits)) return;
        const bool fin = b0 & kFin;
        const int op = b0 & kOpcodeBits;
        if (msg_opcode == -1 && op == WSS_OP_CONTINUATION) return;
        if (msg_opcode != -1 && op != WSS_OP_CONTINUATION && op != WSS_OP_CLOSE &&
            op != WSS_OP_PING && op != WSS_OP_PONG)
            return;
        if (reserved_opcode(op)) return;
        if (op != WSS_OP_CLOSE && read_state(c) == WSS_STATE_CLOSING) return;
        if (op == WSS_OP_TEXT || op == WSS_OP_BINARY) msg_opcode = op;

        if (!read_byte(fd, rx, b1) || !(b1 & kMask)) return;
        uint64_t len = b1 & kLengthBits;
        const bool is_control = op >= WSS_OP_CLOSE;
        if (is_control) {
            if (!fin || len > WSS_MAX_CONTROL) return;
        } else {
            if (len == kLength16 && !read_number(fd, rx, 2, len)) return;
            if (len == kLength64 && !read_number(fd, rx, 8, len)) return;
            // Compared without adding, so a huge declared length cannot wrap.
            if (len > WSS_MAX_MESSAGE - msg_length) return;
            msg_length += len;
        }

        unsigned char key[4];
        for (unsigned char& k : key)
            if (!read_byte(fd, rx, k)) return;

        if (is_control) {
            if (!read_payload(fd, rx, control, len, key)) return;
            control[len] = 0;
        } else if (len > 0) {
            const size_t stored = static_cast<size_t>(msg_length - len);
            if (!msg.reserve(stored + static_cast<size_t>(len) + (fin ? 1 : 0))) return;
            if (!read_payload(fd, rx, reinterpret_cast<unsigned char*>(msg.data) + stored, len,
                              key))
                return;
        }

        if (!is_control) {
            if (!fin) continue;
            if (msg_length > 0) {
                if (len == 0 && !msg.reserve(static_cast<size_t>(msg_length) + 1)) return;
                msg.data[msg_length] = '\0';
            }
            if (on_message)
                on_message(id, msg_length > 0 ? msg.data : nullptr, static_cast<size_t>(msg_length),
                           msg_opcode);
            msg.reset();
            msg_opcode = -1;
            msg_length = 0;
            continue;
        }

        if (op == WSS_OP_PING) {
            if (send_frame_to(c, id, control, len, WSS_OP_PONG) < 0) return;
        } else if (op == WSS_OP_PONG) {
            if (len == 4) {
                const int32_t number = static_cast<int32_t>(
                    (uint32_t{control[0]} << 24) | (uint32_t{control[1]} << 16) |
                    (uint32_t{control[2]} << 8) | uint32_t{control[3]});
                std::lock_guard<std::mutex> lock(c->ping_lock);
                if (number >= 0 && number <= c->ping_count) c->last_pong = number;
            }
        } else {  // close
            msg.reset();
            {
                std::lock_guard<std::mutex> lock(c->state_lock);
                // Closing already (we sent the first close frame) or shut down.
                if (c->state != WSS_STATE_OPEN) return;
                c->state = WSS_STATE_CLOSING;
            }
            const unsigned char* reply = control;
            size_t reply_len = static_cast<size_t>(len);
            if (len == 1 ||
                (len == 2 && !valid_close_code((unsigned{control[0]} << 8) | control[1]))) {
                reply = kProtocolError;
                reply_len = sizeof kProtocolError;
            }
            send_frame_to(c, id, reply, reply_len, WSS_OP_CLOSE);
            return;
        }
    }
}

int wss_send_all(wss_client* c, const void* data, size_t len) {
    if (len > static_cast<size_t>(INT_MAX)) return -1;
    std::lock_guard<std::mutex> lock(c->send_lock);
    if (c->sock == -1) return -1;
    return write_all(c->sock, static_cast<const unsigned char*>(data), len);
}

int wss_send_frame(uint64_t client_id, const void* data, size_t len, int opcode) {
    wss_client* c = wss_find_client(client_id);
    if (!c) return -1;
    return send_frame_to(c, client_id, data, len, opcode);
}

int wss_send_text(uint64_t client_id, const char* text) {
    if (!text) return -1;
    return wss_send_frame(client_id, text, std::strlen(text), WSS_OP_TEXT);
}

int wss_send_binary(uint64_t client_id, const void* data, size_t len) {
    return wss_send_frame(client_id, data, len, WSS_OP_BINARY);
}

int wss_broadcast_frame(uint16_t port, const void* data, size_t len, int opcode) {
    const std::vector<unsigned char> frame = build_frame(data, len, opcode);
    if (frame.empty()) return -1;
    int64_t total = 0;
    bool failed = false;
    wss_for_each_client([&](wss_client& c) {
        if (read_state(&c) != WSS_STATE_OPEN || c.config.port != port) return true;
        int n = wss_send_all(&c, frame.data(), frame.size());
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

namespace {

void probe(wss_client* c, uint64_t client_id, int max_lag) {
    if (read_state(c) != WSS_STATE_OPEN) return;
    bool lagging;
    {
        std::lock_guard<std::mutex> lock(c->ping_lock);
        if (c->ping_count == INT_MAX) return;  // numbers would wrap; stop probing
        const int number = ++c->ping_count;
        const unsigned char payload[4] = {
            static_cast<unsigned char>(number >> 24), static_cast<unsigned char>(number >> 16),
            static_cast<unsigned char>(number >> 8), static_cast<unsigned char>(number)};
        send_frame_to(c, client_id, payload, sizeof payload, WSS_OP_PING);
        lagging = static_cast<int64_t>(number) - c->last_pong > max_lag;
    }
    if (lagging) wss_drop_client(c, client_id);
}

}  // namespace

void wss_ping(uint64_t client_id, int max_lag) {
    if (max_lag <= 0) return;
    if (wss_client* c = wss_find_client(client_id)) {
        probe(c, client_id, max_lag);
        return;
    }
    wss_for_each_client([&](wss_client& c) {
        probe(&c, c.client_id, max_lag);
        return true;
    });
}
