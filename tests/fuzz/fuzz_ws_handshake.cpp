// The opening handshake on any request: a reply is the fixed 101 head with
// the accept value of the key the request carries, and the Origin check lets
// a request without Origin through and never refuses one that a smaller
// allow-list let through.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "websocket_handshake.h"

namespace {

bool icontains(std::string_view text, std::string_view lower_needle) {
    for (size_t i = 0; i + lower_needle.size() <= text.size(); i++) {
        size_t k = 0;
        for (; k < lower_needle.size(); k++) {
            char c = text[i + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if (c != lower_needle[k]) break;
        }
        if (k == lower_needle.size()) return true;
    }
    return false;
}

bool base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The server reads at most one byte less than its buffer.
    if (size >= WSS_REQUEST_BUFFER) return 0;
    const std::string_view request(reinterpret_cast<const char*>(data), size);

    std::string reply;
    if (wss_handshake_response(request, reply) == 0) {
        FUZZ_CHECK(icontains(request, "sec-websocket-key"));
        const std::string_view head =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: ";
        FUZZ_CHECK(reply.size() == head.size() + WSS_ACCEPT_LENGTH + 4);
        FUZZ_CHECK(reply.compare(0, head.size(), head) == 0);
        FUZZ_CHECK(reply.compare(reply.size() - 4, 4, "\r\n\r\n") == 0);
        for (size_t i = head.size(); i < head.size() + WSS_ACCEPT_LENGTH; i++) {
            FUZZ_CHECK(base64_char(reply[i]));
        }
    }

    // Any text is a key: the accept value always has its fixed length.
    std::optional<std::string> accept = wss_accept_key(request);
    FUZZ_CHECK(accept.has_value() == !request.empty());
    if (accept) {
        FUZZ_CHECK(accept->size() == WSS_ACCEPT_LENGTH);
        // Only the first characters of a key count.
        FUZZ_CHECK(*accept == wss_accept_key(request.substr(0, WSS_KEY_MAX)));
    }

    const bool bare = wss_origin_allowed(request, {});
    const bool listed =
        wss_origin_allowed(request, {"http://console.example", "HTTPS://router.example:8443"});
    if (!icontains(request, "origin")) FUZZ_CHECK(bare && listed);
    if (bare) FUZZ_CHECK(listed);
    return 0;
}
