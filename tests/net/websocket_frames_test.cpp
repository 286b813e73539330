// The frame codec on bytes alone: a table of client byte streams and what
// must come of each (the frames the server answers with, the messages
// delivered, whether the connection ends), fed whole, a byte at a time and
// in pieces straight into the message as the connection does; the limits;
// the frames the server builds. Then the connection layer over raw sockets:
// that it acts on what the codec says, the read boundaries and the sizes of
// what it sends.
#include "websocket_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "test_support.h"
#include "websocket_server.h"
#include "ws_test_client.h"
#include "ws_test_server.h"

namespace {

constexpr uint8_t FIN = 0x80;
constexpr uint8_t TEXT = 0x1, BINARY = 0x2, CONT = 0x0, CLOSE = 0x8, PING = 0x9, PONG = 0xA;

struct expected_message {
    int type;
    std::string data;  // empty: the data pointer must be null
};

struct frame_case {
    const char* name;
    std::string send;                        // bytes after the handshake
    std::vector<server_frame> replies;       // frames the server must send, in order
    bool server_closes;                      // the server ends the connection by itself
    std::vector<expected_message> messages;  // what on_message must have received
};

server_frame reply(uint8_t b0, const std::string& payload) {
    server_frame f;
    f.b0 = b0;
    f.payload = payload;
    return f;
}

std::string f(uint8_t b0, const std::string& payload) {
    return client_frame(b0, payload);
}

// What the codec made of one byte stream, acted on as the connection acts.
struct codec_outcome {
    std::vector<server_frame> replies;
    std::vector<expected_message> messages;
    std::vector<bool> null_data;  // per message: data pointer was null
    bool ended = false;           // a failure or a close frame ended the connection
};

// Feeds the stream in pieces of at most piece bytes; where the parser offers
// room inside a data payload, the piece's first bytes go straight there and
// the rest through the parser, as the connection receives them.
codec_outcome run_codec(const std::string& stream, size_t piece) {
    codec_outcome out;
    wss_frame_parser parser;
    const auto* bytes = reinterpret_cast<const unsigned char*>(stream.data());
    size_t pos = 0;
    while (pos < stream.size() && !out.ended) {
        size_t take = std::min(piece, stream.size() - pos);
        wss_frame_event event;
        size_t due = 0;
        unsigned char* room = parser.payload_room(&due);
        if (room != nullptr) {
            take = std::min(take, due);
            std::memcpy(room, bytes + pos, take);
            pos += take;
            event = parser.payload_received(take);
        } else {
            size_t used = 0;
            event = parser.feed(bytes + pos, take, &used);
            pos += used;
        }
        switch (event) {
            case wss_frame_event::message:
                out.messages.push_back({parser.message_opcode(),
                                        parser.message_data() ? std::string(parser.message_data(),
                                                                            parser.message_size())
                                                              : std::string()});
                out.null_data.push_back(parser.message_data() == nullptr);
                if (parser.message_data() && parser.message_data()[parser.message_size()] != '\0')
                    out.messages.back().data += "<no NUL>";
                break;
            case wss_frame_event::ping:
                out.replies.push_back(reply(
                    FIN | PONG, std::string(reinterpret_cast<const char*>(parser.control_data()),
                                            parser.control_size())));
                break;
            case wss_frame_event::close:
                out.replies.push_back(reply(
                    FIN | CLOSE, wss_close_reply(parser.control_data(), parser.control_size())));
                out.ended = true;
                break;
            case wss_frame_event::fail:
                out.ended = true;
                break;
            default:
                break;
        }
    }
    return out;
}

// Each case whole, a byte at a time (small streams) and in uneven pieces.
void check_codec(const frame_case& c) {
    std::vector<size_t> pieces = {c.send.size() + 1, 1000};
    if (c.send.size() < 100000) pieces.push_back(1);
    for (size_t piece : pieces) {
        SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
        codec_outcome got = run_codec(c.send, piece);
        EXPECT_EQ(got.ended, c.server_closes);
        ASSERT_EQ(got.replies.size(), c.replies.size());
        for (size_t i = 0; i < got.replies.size(); ++i) {
            EXPECT_EQ(got.replies[i].b0, c.replies[i].b0);
            EXPECT_EQ(got.replies[i].payload, c.replies[i].payload);
        }
        ASSERT_EQ(got.messages.size(), c.messages.size());
        for (size_t i = 0; i < got.messages.size(); ++i) {
            EXPECT_EQ(got.messages[i].type, c.messages[i].type);
            EXPECT_EQ(got.null_data[i], c.messages[i].data.empty()) << "null exactly when empty";
            // Not EXPECT_EQ: a failure must not print 16 MiB.
            EXPECT_TRUE(got.messages[i].data == c.messages[i].data)
                << "message " << i << ": " << got.messages[i].data.size() << " bytes, starting "
                << got.messages[i].data.substr(0, 40);
        }
    }
}

}  // namespace

TEST(WebSocketCodec, MessagesAndControlFrames) {
    const std::string big16(300, 'm');
    const std::string big64(70000, 'q');
    const frame_case cases[] = {
        {"empty text frame", f(FIN | TEXT, ""), {}, false, {{1, ""}}},
        {"text and binary",
         f(FIN | TEXT, "hi") + f(FIN | BINARY, std::string("\0\1\2", 3)),
         {},
         false,
         {{1, "hi"}, {2, std::string("\0\1\2", 3)}}},
        {"fragments with pings between",
         f(TEXT, "Hel") + f(FIN | PING, "p1") + f(CONT, "lo") + f(FIN | PING, "") +
             f(FIN | CONT, " World"),
         {reply(FIN | PONG, "p1"), reply(FIN | PONG, "")},
         false,
         {{1, "Hello World"}}},
        {"binary fragments, empty last",
         f(BINARY, "ab") + f(CONT, "") + f(FIN | CONT, ""),
         {},
         false,
         {{2, "ab"}}},
        {"empty fragments", f(TEXT, "") + f(FIN | CONT, ""), {}, false, {{1, ""}}},
        {"16-bit length", f(FIN | TEXT, big16), {}, false, {{1, big16}}},
        {"64-bit length", f(FIN | BINARY, big64), {}, false, {{2, big64}}},
        {"unsolicited pong is ignored",
         f(FIN | PONG, std::string("\0\0\0\7", 4)) + f(FIN | TEXT, "after"),
         {},
         false,
         {{1, "after"}}},
        // Protocol violations: the connection ends, no close frame is sent.
        {"continuation without a message", f(FIN | CONT, "x"), {}, true, {}},
        {"text inside a fragmented message", f(TEXT, "a") + f(FIN | TEXT, "b"), {}, true, {}},
        {"reserved opcode 3", f(FIN | 0x3, "x"), {}, true, {}},
        {"reserved opcode 11", f(FIN | 0xB, "x"), {}, true, {}},
        {"reserved bit", f(FIN | 0x40 | TEXT, "x"), {}, true, {}},
        {"unmasked frame", client_frame(FIN | TEXT, "x", false), {}, true, {}},
        {"ping without FIN", f(PING, "x"), {}, true, {}},
        {"ping with 7-bit length 126",
         client_frame(FIN | PING, std::string(126, 'p')),
         {},
         true,
         {}},
        {"64-bit length with its top bit set",
         client_header(FIN | BINARY, 0x8000000000000001ull),
         {},
         true,
         {}},
        {"message complete before a violation",
         f(FIN | TEXT, "ok") + f(FIN | CONT, "x"),
         {},
         true,
         {{1, "ok"}}},
        // Close frames: the reply, then the server ends the connection.
        {"close 1000",
         f(FIN | CLOSE, close_payload(1000)),
         {reply(FIN | CLOSE, close_payload(1000))},
         true,
         {}},
        {"close 1003",
         f(FIN | CLOSE, close_payload(1003)),
         {reply(FIN | CLOSE, close_payload(1003))},
         true,
         {}},
        {"close 1007",
         f(FIN | CLOSE, close_payload(1007)),
         {reply(FIN | CLOSE, close_payload(1007))},
         true,
         {}},
        {"close 1011",
         f(FIN | CLOSE, close_payload(1011)),
         {reply(FIN | CLOSE, close_payload(1011))},
         true,
         {}},
        {"close 3000",
         f(FIN | CLOSE, close_payload(3000)),
         {reply(FIN | CLOSE, close_payload(3000))},
         true,
         {}},
        {"close 4999",
         f(FIN | CLOSE, close_payload(4999)),
         {reply(FIN | CLOSE, close_payload(4999))},
         true,
         {}},
        {"close 1004",
         f(FIN | CLOSE, close_payload(1004)),
         {reply(FIN | CLOSE, close_payload(1002))},
         true,
         {}},
        {"close 1005",
         f(FIN | CLOSE, close_payload(1005)),
         {reply(FIN | CLOSE, close_payload(1002))},
         true,
         {}},
        {"close 1006",
         f(FIN | CLOSE, close_payload(1006)),
         {reply(FIN | CLOSE, close_payload(1002))},
         true,
         {}},
        {"close 1012",
         f(FIN | CLOSE, close_payload(1012)),
         {reply(FIN | CLOSE, close_payload(1002))},
         true,
         {}},
        {"close 2999",
         f(FIN | CLOSE, close_payload(2999)),
         {reply(FIN | CLOSE, close_payload(1002))},
         true,
         {}},
        {"close 5000",
         f(FIN | CLOSE, close_payload(5000)),
         {reply(FIN | CLOSE, close_payload(1002))},
         true,
         {}},
        {"close with one byte",
         f(FIN | CLOSE, "\x03"),
         {reply(FIN | CLOSE, close_payload(1002))},
         true,
         {}},
        {"empty close", f(FIN | CLOSE, ""), {reply(FIN | CLOSE, "")}, true, {}},
        {"close code and reason echoed",
         f(FIN | CLOSE, close_payload(1005, "bye")),
         {reply(FIN | CLOSE, close_payload(1005, "bye"))},
         true,
         {}},
        {"close discards a partial message",
         f(TEXT, "part") + f(FIN | CLOSE, close_payload(1000)),
         {reply(FIN | CLOSE, close_payload(1000))},
         true,
         {}},
    };
    for (const frame_case& c : cases) check_codec(c);
}

TEST(WebSocketCodec, MessageSizeLimit) {
    const std::string at_limit(WSS_MAX_MESSAGE, 'L');
    const std::string half(WSS_MAX_MESSAGE / 2, 'h');
    const frame_case cases[] = {
        {"exactly 16 MiB in one frame", f(FIN | BINARY, at_limit), {}, false, {{2, at_limit}}},
        {"exactly 16 MiB in two fragments",
         f(TEXT, half) + f(FIN | CONT, half),
         {},
         false,
         {{1, half + half}}},
        // Only the header goes out: the server must refuse before any payload.
        {"one byte over in one frame",
         client_header(FIN | BINARY, WSS_MAX_MESSAGE + 1),
         {},
         true,
         {}},
        {"one byte over across fragments",
         f(TEXT, half) + f(CONT, half) + client_header(FIN | CONT, 1),
         {},
         true,
         {}},
        {"a length that wraps the sum",
         f(TEXT, "abc") + client_header(FIN | CONT, ~0ull - 1),
         {},
         true,
         {}},
    };
    for (const frame_case& c : cases) check_codec(c);
}

// A header may announce 16 MiB and send nothing more: the message buffer
// grows with the payload that arrives, by the byte stream and by direct
// receives alike, and the message still comes out whole.
TEST(WebSocketCodec, MessageMemoryFollowsTheBytesThatArrive) {
    const std::string body(3 * WSS_MESSAGE_GROWTH + 5, 'm');
    const std::string header = client_header(FIN | BINARY, WSS_MAX_MESSAGE);
    const std::string head = header + body.substr(0, 10);
    wss_frame_parser parser;
    size_t used = 0;
    ASSERT_EQ(parser.feed(reinterpret_cast<const unsigned char*>(head.data()), head.size(), &used),
              wss_frame_event::need_more);
    EXPECT_TRUE(parser.mid_message());
    EXPECT_LT(parser.message_capacity(), size_t{1024});
    EXPECT_EQ(parser.receive_size(), WSS_RECEIVE_BUFFER) << "reads grow with what arrived";

    // Received in place: the room offered is bounded, not the announced rest.
    size_t stored = 10;
    while (stored < body.size()) {
        size_t due = 0;
        unsigned char* room = parser.payload_room(&due);
        ASSERT_NE(room, nullptr);
        ASSERT_GT(due, 0u);
        const size_t n = std::min(due, body.size() - stored);
        std::copy_n(body.data() + stored, n, room);  // key 0: bytes go unchanged
        ASSERT_EQ(parser.payload_received(n), wss_frame_event::need_more);
        stored += n;
        EXPECT_LE(parser.message_capacity(), 2 * stored + WSS_MESSAGE_GROWTH) << stored;
        EXPECT_EQ(parser.receive_size(),
                  stored >= WSS_LARGE_RECEIVE ? WSS_LARGE_RECEIVE : WSS_RECEIVE_BUFFER)
            << stored;
    }
    EXPECT_LT(parser.message_capacity(), size_t{WSS_MAX_MESSAGE / 4});

    // The same announcement sent in full still arrives as one message.
    wss_frame_parser whole;
    const std::string rest(WSS_MAX_MESSAGE, 'w');
    const std::string frame = header + rest;
    EXPECT_EQ(whole.feed(reinterpret_cast<const unsigned char*>(frame.data()), frame.size(), &used),
              wss_frame_event::message);
    EXPECT_EQ(whole.message_size(), WSS_MAX_MESSAGE);
    EXPECT_EQ(std::string_view(whole.message_data(), whole.message_size()), rest);
    EXPECT_FALSE(whole.mid_message());
    EXPECT_EQ(whole.receive_size(), WSS_RECEIVE_BUFFER);
}

TEST(WebSocketCodec, WhileClosingOnlyACloseFrameIsTaken) {
    for (const auto& [stream, ends_by] :
         {std::pair{f(FIN | TEXT, "late"), wss_frame_event::fail},
          {f(FIN | PING, ""), wss_frame_event::fail},
          {f(FIN | CLOSE, close_payload(1000)), wss_frame_event::close}}) {
        wss_frame_parser parser;
        parser.closing = true;
        size_t used = 0;
        EXPECT_EQ(parser.feed(reinterpret_cast<const unsigned char*>(stream.data()), stream.size(),
                              &used),
                  ends_by);
    }
}

TEST(WebSocketCodec, ParsingStopsAfterEachFrame) {
    const std::string stream = f(FIN | PING, "a") + f(TEXT, "b") + f(FIN | CONT, "c");
    const auto* bytes = reinterpret_cast<const unsigned char*>(stream.data());
    wss_frame_parser parser;
    size_t pos = 0;
    std::vector<wss_frame_event> events;
    while (pos < stream.size()) {
        size_t used = 0;
        events.push_back(parser.feed(bytes + pos, stream.size() - pos, &used));
        ASSERT_GT(used, 0u);
        pos += used;
    }
    EXPECT_EQ(events,
              (std::vector<wss_frame_event>{wss_frame_event::ping, wss_frame_event::fragment,
                                            wss_frame_event::message}));
    EXPECT_EQ(std::string(parser.message_data(), parser.message_size()), "bc");
}

TEST(WebSocketCodec, BuiltFrames) {
    const std::pair<size_t, std::string> headers[] = {
        {0, std::string("\x81\x00", 2)},
        {125, "\x81\x7D"},
        {126, std::string("\x81\x7E\x00\x7E", 4)},
        {65535, "\x81\x7E\xFF\xFF"},
        {65536, std::string("\x81\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
    };
    for (const auto& [size, header] : headers) {
        std::string text(size, 'x');
        std::vector<unsigned char> frame = wss_build_frame(text.data(), text.size(), WSS_OP_TEXT);
        ASSERT_EQ(frame.size(), header.size() + size) << size;
        EXPECT_EQ(std::string(frame.begin(), frame.begin() + static_cast<long>(header.size())),
                  header);
        EXPECT_EQ(std::string(frame.begin() + static_cast<long>(header.size()), frame.end()), text);
    }
    // Too large to report its size as an int: nothing is built.
    EXPECT_TRUE(wss_build_frame("", size_t{INT32_MAX}, WSS_OP_BINARY).empty());
}

namespace {

// Runs one case on a fresh connection of the live server; returns its id.
uint64_t run_case(const frame_case& c) {
    SCOPED_TRACE(c.name);
    uint16_t port = test_server_port();
    size_t before = open_count();
    unique_fd fd = ws_open(port);
    EXPECT_TRUE(fd);
    if (!fd) return 0;
    uint64_t id = wait_new_open(before);
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(send_bytes(fd.get(), c.send));
    for (const server_frame& want : c.replies) {
        auto got = read_frame(fd.get());
        EXPECT_TRUE(got) << "expected a frame";
        if (!got) break;
        EXPECT_EQ(got->b0, want.b0);
        EXPECT_EQ(got->payload, want.payload);
    }
    if (!c.server_closes) {
        // Still open: a normal close must get its echo.
        EXPECT_TRUE(send_bytes(fd.get(), client_frame(FIN | CLOSE, close_payload(1000))));
        auto echo = read_frame(fd.get());
        EXPECT_TRUE(echo && echo->b0 == (FIN | CLOSE) && echo->payload == close_payload(1000))
            << "the connection did not survive the case";
    }
    std::string extra;
    EXPECT_TRUE(wait_eof(fd.get(), kWait, &extra));
    EXPECT_EQ(extra, "") << "unexpected bytes from the server";
    EXPECT_TRUE(wait_close_event(id));

    std::vector<expected_message> got;
    for (const ws_event& e : events_of(id)) {
        if (e.kind != 'm') continue;
        EXPECT_EQ(e.null_data, e.data.empty()) << "null data exactly for empty messages";
        got.push_back({e.type, e.data});
    }
    EXPECT_EQ(got.size(), c.messages.size());
    for (size_t i = 0; i < std::min(got.size(), c.messages.size()); ++i) {
        EXPECT_EQ(got[i].type, c.messages[i].type);
        EXPECT_TRUE(got[i].data == c.messages[i].data)
            << "message " << i << ": " << got[i].data.size() << " bytes, starting "
            << got[i].data.substr(0, 40);
    }
    return id;
}

}  // namespace

// The connection answers pings and closes, delivers messages (a long one
// received straight into place), and ends on a violation or an oversized
// header before any payload: one row per way it acts on the codec.
TEST(WebSocketFrames, ConnectionActsOnTheCodec) {
    const std::string at_limit(WSS_MAX_MESSAGE, 'L');
    // Past the size where reads grow, in fragments of uneven sizes, so that
    // frame boundaries fall anywhere in a read; every byte differs from its
    // neighbours, so a byte out of place shows.
    std::string patterned(3 * WSS_LARGE_RECEIVE + 77, '\0');
    for (size_t i = 0; i < patterned.size(); ++i)
        patterned[i] = static_cast<char>((i * 7 + i / 251) % 256);
    std::string fragmented;
    for (size_t at = 0, n = 1; at < patterned.size(); at += n, n = n * 3 % 5003 + 1) {
        const std::string part = patterned.substr(at, n);
        const bool last = at + n >= patterned.size();
        fragmented += f((last ? FIN : 0) | (at == 0 ? BINARY : CONT), part);
        if (at == 0) fragmented += f(FIN | PING, "mid");
    }
    const frame_case cases[] = {
        {"a large message in uneven fragments, a ping and a message after it",
         fragmented + f(FIN | TEXT, "after"),
         {reply(FIN | PONG, "mid")},
         false,
         {{2, patterned}, {1, "after"}}},
        {"fragments with a ping between",
         f(TEXT, "Hel") + f(FIN | PING, "p1") + f(FIN | CONT, "lo"),
         {reply(FIN | PONG, "p1")},
         false,
         {{1, "Hello"}}},
        {"exactly 16 MiB in one frame", f(FIN | BINARY, at_limit), {}, false, {{2, at_limit}}},
        {"one byte over, header alone",
         client_header(FIN | BINARY, WSS_MAX_MESSAGE + 1),
         {},
         true,
         {}},
        {"violation after a message",
         f(FIN | TEXT, "ok") + f(FIN | CONT, "x"),
         {},
         true,
         {{1, "ok"}}},
        {"close 1004",
         f(FIN | CLOSE, close_payload(1004)),
         {reply(FIN | CLOSE, close_payload(1002))},
         true,
         {}},
    };
    for (const frame_case& c : cases) run_case(c);
}

TEST(WebSocketFrames, OnCloseSeesOpenOrClosingAndThePeer) {
    uint64_t closed_by_frame =
        run_case({"close", f(FIN | CLOSE, ""), {reply(FIN | CLOSE, "")}, true, {}});
    uint64_t broken = run_case({"violation", f(FIN | CONT, ""), {}, true, {}});
    for (auto [id, state] :
         {std::pair{closed_by_frame, WSS_STATE_CLOSING}, {broken, WSS_STATE_OPEN}}) {
        for (const ws_event& e : events_of(id)) {
            if (e.kind != 'c') continue;
            EXPECT_EQ(e.state_in_close, state);
            EXPECT_EQ(e.address_in_close, std::optional<std::string>("127.0.0.1"));
        }
    }
}

TEST(WebSocketFrames, ReadBoundariesDoNotMatter) {
    uint16_t port = test_server_port();

    // The first frame in the same packet as the handshake request.
    size_t before = open_count();
    unique_fd same = ws_open(port, f(FIN | TEXT, "echo:first"));
    ASSERT_TRUE(same);
    auto first = read_frame(same.get());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, "first");
    wait_new_open(before);

    // A request and a frame that trickle in a few bytes at a time.
    unique_fd slow = loopback_connect(port);
    ASSERT_TRUE(slow);
    std::string request = upgrade_request();
    for (size_t i = 0; i < request.size(); i += 40) {
        ASSERT_TRUE(send_bytes(slow.get(), request.substr(i, 40)));
        std::this_thread::sleep_for(20ms);  // separate segments, not a wait for a condition
    }
    EXPECT_EQ(read_response_head(slow.get()).rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
    std::string frame = f(FIN | TEXT, "echo:" + std::string(200, 's'));
    for (char c : frame) {
        ASSERT_TRUE(send_bytes(slow.get(), std::string(1, c)));
        std::this_thread::sleep_for(1ms);
    }
    auto echoed = read_frame(slow.get());
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->payload, std::string(200, 's'));
}

TEST(WebSocketFrames, SendSizes) {
    uint16_t port = test_server_port();
    size_t before = open_count();
    unique_fd fd = ws_open(port);
    ASSERT_TRUE(fd);
    uint64_t id = wait_new_open(before);
    ASSERT_NE(id, 0u);
    const std::pair<size_t, int> sizes[] = {
        {0, 2}, {125, 127}, {126, 130}, {65535, 65539}, {65536, 65546}};
    for (auto [chars, wire] : sizes) {
        std::string text(chars, 'x');
        if (chars) text.back() = 'y';
        EXPECT_EQ(wss_send_text(id, text.c_str()), wire) << chars;
        auto got = read_frame(fd.get());
        ASSERT_TRUE(got);
        EXPECT_EQ(got->b0, FIN | TEXT);
        EXPECT_EQ(got->payload, text);
        EXPECT_EQ(got->wire_size, static_cast<size_t>(wire));
    }
    const std::string bytes("\0\xff", 2);
    EXPECT_EQ(wss_send_binary(id, bytes.data(), bytes.size()), 4);
    auto bin = read_frame(fd.get());
    ASSERT_TRUE(bin);
    EXPECT_EQ(bin->b0, FIN | BINARY);
    EXPECT_EQ(bin->payload, bytes);
}
