#include "websocket_frames.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned char kFin = 0x80;
constexpr unsigned char kReservedBits = 0x70;
constexpr unsigned char kOpcodeBits = 0x0F;
constexpr unsigned char kMask = 0x80;
constexpr unsigned char kLengthBits = 0x7F;
constexpr unsigned kLength16 = 126;
constexpr unsigned kLength64 = 127;
constexpr size_t kMaxHeader = 10;
constexpr unsigned kProtocolError = 1002;

// Sixteen bytes that the compiler keeps in one vector register (SSE2 on
// x86_64, NEON on AArch64), also at -Os, where it vectorizes no loop itself.
typedef uint64_t u64x2 __attribute__((vector_size(16)));

// Copies n bytes, XORing them with the 4-byte masking key starting at key
// byte `phase`; 32 bytes at a time where possible. dst may equal src. Every
// payload byte passes through here, so its speed is the codec's.
void unmask(unsigned char* dst, const unsigned char* src, size_t n, const unsigned char key[4],
            size_t phase) {
    unsigned char k[16];
    for (size_t i = 0; i < sizeof k; ++i) k[i] = key[(phase + i) & 3];
    u64x2 kv;
    std::memcpy(&kv, k, sizeof kv);
    size_t i = 0;
    for (; i + 2 * sizeof kv <= n; i += 2 * sizeof kv) {
        u64x2 a;
        u64x2 b;
        std::memcpy(&a, src + i, sizeof a);
        std::memcpy(&b, src + i + sizeof a, sizeof b);
        a ^= kv;
        b ^= kv;
        std::memcpy(dst + i, &a, sizeof a);
        std::memcpy(dst + i + sizeof a, &b, sizeof b);
    }
    for (; i < n; ++i) dst[i] = src[i] ^ k[i & 15];
}

bool reserved_opcode(int op) {
    return (op >= 3 && op <= 7) || op >= 11;
}

bool control_opcode(int op) {
    return op >= WSS_OP_CLOSE;
}

// Close codes a peer may send on the wire.
bool valid_close_code(unsigned code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1011) ||
           (code >= 3000 && code <= 4999);
}

}  // namespace

wss_frame_parser::~wss_frame_parser() {
    std::free(msg_);
}

void wss_frame_parser::reset_message() {
    std::free(msg_);
    msg_ = nullptr;
    msg_capacity_ = 0;
    msg_opcode_ = -1;
    msg_length_ = 0;
    stored_ = 0;
}

// The buffer's capacity doubles (up to the largest message) rather than
// growing by each fragment's length: growing exactly re-maps or copies the
// whole buffer once per fragment, which made a 16 MiB message in 4 KiB
// fragments several times slower than the wire.
bool wss_frame_parser::reserve(size_t size) {
    if (size <= msg_capacity_) return true;
    size_t grown_capacity =
        std::max(size, std::min<size_t>(msg_capacity_ * 2, WSS_MAX_MESSAGE + 1));
    void* grown = std::realloc(msg_, grown_capacity);
    if (!grown) return false;
    msg_ = static_cast<char*>(grown);
    msg_capacity_ = grown_capacity;
    return true;
}

// The checks of byte 0, in their order; false ends the connection.
bool wss_frame_parser::start_frame(unsigned char b0) {
    if (b0 & kReservedBits) return false;
    fin_ = (b0 & kFin) != 0;
    opcode_ = b0 & kOpcodeBits;
    if (msg_opcode_ == -1 && opcode_ == WSS_OP_CONTINUATION) return false;
    if (msg_opcode_ != -1 && opcode_ != WSS_OP_CONTINUATION && !control_opcode(opcode_)) {
        return false;
    }
    if (reserved_opcode(opcode_)) return false;
    if (closing && opcode_ != WSS_OP_CLOSE) return false;
    if (opcode_ == WSS_OP_TEXT || opcode_ == WSS_OP_BINARY) msg_opcode_ = opcode_;
    return true;
}

// Byte 1; a length that needs more bytes moves on to reading them.
bool wss_frame_parser::take_length_byte(unsigned char b1) {
    if (!(b1 & kMask)) return false;
    len_ = b1 & kLengthBits;
    length_bytes_left_ = 0;
    if (control_opcode(opcode_)) {
        if (!fin_ || len_ > WSS_MAX_CONTROL) return false;
        return length_known();
    }
    if (len_ == kLength16) length_bytes_left_ = 2;
    if (len_ == kLength64) length_bytes_left_ = 8;
    if (length_bytes_left_ == 0) return length_known();
    len_ = 0;
    stage_ = stage::extended_length;
    return true;
}

// The frame's length is known: a data frame must keep the message within
// its limit, checked before any payload is read. The masking key follows.
bool wss_frame_parser::length_known() {
    stage_ = stage::mask;
    key_bytes_ = 0;
    if (control_opcode(opcode_)) return true;
    // Compared without adding, so a huge declared length cannot wrap.
    if (len_ > WSS_MAX_MESSAGE - msg_length_) return false;
    // No memory yet: a header may announce 16 MiB and never send a byte.
    msg_length_ += len_;
    return true;
}

wss_frame_event wss_frame_parser::frame_done() {
    stage_ = stage::byte0;
    if (control_opcode(opcode_)) {
        control_[len_] = 0;
        if (opcode_ == WSS_OP_PING) return wss_frame_event::ping;
        if (opcode_ == WSS_OP_PONG) return wss_frame_event::pong;
        reset_message();  // a close discards any partly assembled message
        return wss_frame_event::close;
    }
    if (!fin_) return wss_frame_event::fragment;
    if (msg_length_ > 0) {
        if (!reserve(static_cast<size_t>(msg_length_) + 1)) return wss_frame_event::fail;
        msg_[msg_length_] = '\0';
    }
    delivered_ = true;
    return wss_frame_event::message;
}

const char* wss_frame_parser::message_data() const {
    return msg_length_ > 0 ? msg_ : nullptr;
}

wss_frame_event wss_frame_parser::feed(const unsigned char* data, size_t size, size_t* used) {
    if (delivered_) {
        reset_message();
        delivered_ = false;
    }
    size_t i = 0;
    wss_frame_event event = wss_frame_event::need_more;
    while (i < size) {
        switch (stage_) {
            case stage::byte0:
                if (!start_frame(data[i++])) {
                    event = wss_frame_event::fail;
                    break;
                }
                stage_ = stage::byte1;
                continue;
            case stage::byte1:
                if (!take_length_byte(data[i++])) {
                    event = wss_frame_event::fail;
                    break;
                }
                continue;
            case stage::extended_length:
                len_ = (len_ << 8) | data[i++];
                if (--length_bytes_left_ > 0 || length_known()) continue;
                event = wss_frame_event::fail;
                break;
            case stage::mask:
                key_[key_bytes_++] = data[i++];
                if (key_bytes_ < 4) continue;
                payload_done_ = 0;
                if (len_ == 0) {
                    event = frame_done();
                    break;
                }
                stage_ = stage::payload;
                continue;
            case stage::payload: {
                size_t n = static_cast<size_t>(std::min<uint64_t>(len_ - payload_done_, size - i));
                unsigned char* dst = nullptr;
                if (control_opcode(opcode_)) {
                    // Only a control frame's payload goes here, and it fits.
                    dst = control_ + payload_done_;
                } else {
                    const size_t at = payload_offset();
                    if (!reserve(at + n)) {
                        event = wss_frame_event::fail;
                        break;
                    }
                    dst = reinterpret_cast<unsigned char*>(msg_) + at;
                    stored_ += n;
                }
                unmask(dst, data + i, n, key_, static_cast<size_t>(payload_done_ & 3));
                i += n;
                payload_done_ += n;
                if (payload_done_ < len_) continue;
                event = frame_done();
                break;
            }
        }
        break;
    }
    *used = i;
    return event;
}

size_t wss_frame_parser::payload_offset() const {
    return static_cast<size_t>(msg_length_ - len_ + payload_done_);
}

unsigned char* wss_frame_parser::payload_room(size_t* due) {
    if (stage_ != stage::payload || control_opcode(opcode_)) return nullptr;
    const size_t at = payload_offset();
    const size_t rest = static_cast<size_t>(len_ - payload_done_);
    // Room for at least the growth step, or as much again as is stored.
    const size_t want = std::min(rest, std::max(WSS_MESSAGE_GROWTH, at));
    if (!reserve(at + want)) return nullptr;
    *due = std::min(rest, msg_capacity_ - at);
    return reinterpret_cast<unsigned char*>(msg_) + at;
}

wss_frame_event wss_frame_parser::payload_received(size_t n) {
    size_t due = 0;
    unsigned char* room = payload_room(&due);
    if (room == nullptr || n > due) return wss_frame_event::fail;
    unmask(room, room, n, key_, static_cast<size_t>(payload_done_ & 3));
    payload_done_ += n;
    stored_ += n;
    if (payload_done_ < len_) return wss_frame_event::need_more;
    return frame_done();
}

std::vector<unsigned char> wss_build_frame(const void* data, size_t len, int opcode) {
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

std::string wss_close_reply(const unsigned char* payload, size_t len) {
    if (len == 1 || (len == 2 && !valid_close_code((unsigned{payload[0]} << 8) | payload[1]))) {
        return std::string{static_cast<char>(kProtocolError >> 8),
                           static_cast<char>(kProtocolError & 0xFF)};
    }
    return std::string(reinterpret_cast<const char*>(payload), len);
}

bool wss_pong_number(const unsigned char* payload, size_t len, int32_t* number) {
    if (len != 4) return false;
    *number = static_cast<int32_t>((uint32_t{payload[0]} << 24) | (uint32_t{payload[1]} << 16) |
                                   (uint32_t{payload[2]} << 8) | uint32_t{payload[3]});
    return true;
}
