// The frame codec on any byte stream: what it reports must not depend on how
// the stream is cut into pieces, nor on whether payloads go through feed()
// or straight into payload_room(); messages and control payloads must stay
// within their limits; the close reply and pong number must hold for any
// payload; and a message built back into a frame parses to itself.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "websocket_frames.h"

namespace {

struct report {
    std::vector<int> events;
    std::vector<std::string> payloads;
    bool operator==(const report& o) const { return events == o.events && payloads == o.payloads; }
};

// What the server would send back of the same message: one final frame,
// unmasked, with the shortest length form, parsed back once masked as a
// client would send it.
void check_built_frame(const std::string& payload, int opcode) {
    std::vector<unsigned char> built = wss_build_frame(payload.data(), payload.size(), opcode);
    const size_t n = payload.size();
    const size_t header = n <= 125 ? 2 : (n <= 0xFFFF ? 4 : 10);
    FUZZ_CHECK(built.size() == header + n);
    FUZZ_CHECK(built[0] == (0x80 | opcode) && (built[1] & 0x80) == 0);
    FUZZ_CHECK(memcmp(built.data() + header, payload.data(), n) == 0);

    std::vector<unsigned char> masked(built.begin(), built.begin() + header);
    masked[1] |= 0x80;
    const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
    masked.insert(masked.end(), key, key + 4);
    for (size_t i = 0; i < n; i++) {
        masked.push_back(static_cast<unsigned char>(payload[i]) ^ key[i % 4]);
    }
    wss_frame_parser back;
    size_t used = 0;
    FUZZ_CHECK(back.feed(masked.data(), masked.size(), &used) == wss_frame_event::message);
    FUZZ_CHECK(used == masked.size() && back.message_size() == n);
    FUZZ_CHECK(back.message_opcode() == opcode);
    FUZZ_CHECK(n == 0 || memcmp(back.message_data(), payload.data(), n) == 0);
}

void note(wss_frame_parser& p, wss_frame_event ev, report& r) {
    r.events.push_back(static_cast<int>(ev));
    switch (ev) {
        case wss_frame_event::message: {
            FUZZ_CHECK(p.message_size() <= WSS_MAX_MESSAGE);
            FUZZ_CHECK(p.message_opcode() == WSS_OP_TEXT || p.message_opcode() == WSS_OP_BINARY);
            const char* m = p.message_data();
            FUZZ_CHECK((m == nullptr) == (p.message_size() == 0));
            if (m != nullptr) FUZZ_CHECK(m[p.message_size()] == '\0');
            r.payloads.emplace_back(m != nullptr ? m : "", p.message_size());
            check_built_frame(r.payloads.back(), p.message_opcode());
            break;
        }
        case wss_frame_event::ping:
        case wss_frame_event::pong:
        case wss_frame_event::close: {
            FUZZ_CHECK(p.control_size() <= WSS_MAX_CONTROL);
            FUZZ_CHECK(p.control_data()[p.control_size()] == 0);
            std::string payload(reinterpret_cast<const char*>(p.control_data()), p.control_size());
            r.payloads.push_back(payload);
            std::string reply = wss_close_reply(p.control_data(), p.control_size());
            FUZZ_CHECK(reply.size() == p.control_size() || reply == std::string("\x03\xea", 2));
            int32_t number = 0;
            FUZZ_CHECK(wss_pong_number(p.control_data(), p.control_size(), &number) ==
                       (p.control_size() == 4));
            // The server refuses everything but a close once it is closing.
            if (ev == wss_frame_event::close) p.closing = true;
            break;
        }
        default:
            break;
    }
}

// Feeds the stream in pieces of the given sizes (cycled), optionally
// receiving data payloads straight into place.
report run(const std::vector<unsigned char>& stream, const std::vector<size_t>& pieces,
           bool direct) {
    wss_frame_parser p;
    report r;
    size_t pos = 0;
    size_t k = 0;
    while (pos < stream.size()) {
        size_t want = pieces.empty() ? stream.size() : pieces[k++ % pieces.size()];
        size_t n = std::min(want, stream.size() - pos);
        size_t due = 0;
        unsigned char* room = direct ? p.payload_room(&due) : nullptr;
        wss_frame_event ev;
        if (room != nullptr) {
            n = std::min(n, due);
            FUZZ_CHECK(n > 0);
            memcpy(room, stream.data() + pos, n);
            ev = p.payload_received(n);
        } else {
            size_t used = 0;
            ev = p.feed(stream.data() + pos, n, &used);
            FUZZ_CHECK(used <= n);
            FUZZ_CHECK(used > 0 || ev == wss_frame_event::fail);
            n = used;
        }
        pos += n;
        if (ev == wss_frame_event::need_more) continue;
        note(p, ev, r);
        if (ev == wss_frame_event::fail) break;
    }
    return r;
}

}  // namespace

// Input: a byte of piece sizes' count, that many sizes (1..16 bytes each),
// then the client's stream.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    size_t count = data[0] & 7;
    if (size < 1 + count) return 0;
    std::vector<size_t> pieces;
    for (size_t i = 0; i < count; i++) pieces.push_back((data[1 + i] & 15) + 1);
    std::vector<unsigned char> stream(data + 1 + count, data + size);

    report whole = run(stream, {}, false);
    report cut = run(stream, pieces.empty() ? std::vector<size_t>{1} : pieces, false);
    report direct = run(stream, pieces, true);
    FUZZ_CHECK(whole == cut);
    FUZZ_CHECK(whole == direct);
    return 0;
}
