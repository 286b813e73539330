// The WebSocket frame codec, on bytes alone: a parser that takes a client's
// byte stream in whatever pieces it arrives, checks every frame against the
// protocol, reassembles fragmented messages and reports each complete
// message and control frame; and the builders of what the server sends (one
// unmasked frame per message, the answer to a close frame). No sockets, no
// connection table: the connection layer feeds it and acts on what it says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Largest data message, all its fragments together.
constexpr uint64_t WSS_MAX_MESSAGE = 16777216;
// Size of the receive buffer that frames are parsed from.
constexpr size_t WSS_RECEIVE_BUFFER = 2048;
// Largest control frame payload.
constexpr size_t WSS_MAX_CONTROL = 125;
// The least a message buffer grows by when payload arrives; beyond it the
// buffer doubles, so it holds at most a few times what has arrived.
constexpr size_t WSS_MESSAGE_GROWTH = 65536;
// Most bytes one read takes while a large message arrives (once this much of
// it has): every read is a system call, and a message of 16 MiB in small
// fragments would otherwise cost one or two reads per fragment.
constexpr size_t WSS_LARGE_RECEIVE = 65536;

constexpr int WSS_OP_CONTINUATION = 0;
constexpr int WSS_OP_TEXT = 1;
constexpr int WSS_OP_BINARY = 2;
constexpr int WSS_OP_CLOSE = 8;
constexpr int WSS_OP_PING = 9;
constexpr int WSS_OP_PONG = 10;

// What parsing stopped at.
enum class wss_frame_event {
    need_more,  // all bytes given were used and the current frame goes on
    fragment,   // a data frame without FIN is complete; the message goes on
    message,    // a message is complete: message_data(), message_size(), message_opcode()
    ping,       // a control frame is complete: control_data(), control_size()
    pong,
    close,
    fail,  // the protocol is broken or the message cannot be stored: end the connection
};

// The receive side of one connection. Parsing stops after every complete
// frame, so that the owner can look at its own state between two frames.
class wss_frame_parser {
  public:
    wss_frame_parser() = default;
    ~wss_frame_parser();
    wss_frame_parser(const wss_frame_parser&) = delete;
    wss_frame_parser& operator=(const wss_frame_parser&) = delete;

    // Set by the owner while the connection is closing: every frame but a
    // close frame is then refused.
    bool closing = false;

    // Parses from data[0..size) up to the end of the next frame, a failure or
    // the end of the bytes; *used tells how many bytes were taken. After
    // fail, nothing more may be fed.
    wss_frame_event feed(const unsigned char* data, size_t size, size_t* used);

    // Where the current data frame's payload may be received straight into
    // place, and how many bytes fit there (the room grows with what has
    // arrived, so *due may be less than the rest of the frame); null when
    // the parser is not inside a data payload or the message cannot grow.
    // Saves copying a large message through the receive buffer.
    unsigned char* payload_room(size_t* due);
    // n bytes (at most its *due) were received at payload_room(): unmasks them
    // and goes on as feed() would.
    wss_frame_event payload_received(size_t n);

    // After message: the bytes followed by a NUL, or null for an empty
    // message; valid until the next feed or payload_received.
    const char* message_data() const;
    size_t message_size() const { return static_cast<size_t>(msg_length_); }
    int message_opcode() const { return msg_opcode_; }
    // True between the first byte of a frame and the end of its message:
    // the peer owes the rest.
    bool mid_message() const {
        return stage_ != stage::byte0 || (msg_opcode_ != -1 && !delivered_);
    }
    // Bytes held for the message in progress. They grow with the payload
    // that has arrived, not with the length a header announces.
    size_t message_capacity() const { return msg_capacity_; }
    // The most bytes the next read into a receive buffer should take:
    // WSS_LARGE_RECEIVE while a message goes on of which at least that much
    // has arrived, else WSS_RECEIVE_BUFFER. It follows the bytes that
    // arrived, never the length a header announces.
    size_t receive_size() const {
        return msg_opcode_ != -1 && !delivered_ && stored_ >= WSS_LARGE_RECEIVE
                   ? WSS_LARGE_RECEIVE
                   : WSS_RECEIVE_BUFFER;
    }
    // After a control frame: its payload followed by a NUL.
    const unsigned char* control_data() const { return control_; }
    size_t control_size() const { return static_cast<size_t>(len_); }

  private:
    enum class stage { byte0, byte1, extended_length, mask, payload };

    bool start_frame(unsigned char b0);
    bool take_length_byte(unsigned char b1);
    bool length_known();
    wss_frame_event frame_done();
    void reset_message();
    bool reserve(size_t size);
    size_t payload_offset() const;

    stage stage_ = stage::byte0;
    bool fin_ = false;
    int opcode_ = 0;
    uint64_t len_ = 0;
    int length_bytes_left_ = 0;
    unsigned char key_[4] = {0, 0, 0, 0};
    int key_bytes_ = 0;
    uint64_t payload_done_ = 0;
    unsigned char control_[WSS_MAX_CONTROL + 1] = {};

    int msg_opcode_ = -1;  // -1: no message in progress
    uint64_t msg_length_ = 0;
    char* msg_ = nullptr;  // grows by doubling with the bytes that arrive
    size_t msg_capacity_ = 0;
    uint64_t stored_ = 0;     // payload bytes of the message that have arrived
    bool delivered_ = false;  // the last event handed out the message
};

// One unmasked, unfragmented frame with that opcode, header and payload in
// one buffer. Empty when the frame would be too large to count in an int.
std::vector<unsigned char> wss_build_frame(const void* data, size_t len, int opcode);

// The payload of the close frame that answers a received close payload: a
// lone byte or an invalid status code is answered with 1002 (protocol
// error); anything else, empty or a code with a reason, is echoed.
std::string wss_close_reply(const unsigned char* payload, size_t len);

// The number a PONG carries when its payload is exactly 4 bytes; false for
// any other payload.
bool wss_pong_number(const unsigned char* payload, size_t len, int32_t* number);
