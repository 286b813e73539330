// The access token of the opening handshake on any request: the credential
// is found in the query (percent-decoded) or a Sec-WebSocket-Protocol entry,
// a request without one is "missing" whatever the token, an empty token lets
// nobody in, and a token carried in either form (taken from the input) is
// accepted once and refused when a second credential comes along. The
// subprotocol offer is split into trimmed, non-empty entries that lie in the
// request, and the one chosen is offered and supported.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "websocket_auth.h"
#include "websocket_handshake.h"

namespace {

const std::string kToken = "s3cret-Tok";

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Every byte but letters and digits as %XX, blanks as "+": what a form or
// encodeURIComponent would send.
std::string form_encode(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) {
            out += c;
        } else if (b == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 15];
        }
    }
    return out;
}

std::string request_with(std::string_view target, std::string_view protocol_line) {
    std::string request = "GET ";
    request += target;
    request += " HTTP/1.1\r\nHost: 192.168.1.1:8765\r\nUpgrade: websocket\r\n";
    request += "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    request += protocol_line;
    request += "\r\n";
    return request;
}

// A token that a header line can carry as a protocol entry as it is.
bool header_safe(std::string_view token) {
    if (token.front() == ' ' || token.front() == '\t' || token.back() == ' ' ||
        token.back() == '\t')
        return false;
    for (char c : token)
        if (c == '\r' || c == '\n' || c == ',') return false;
    return true;
}

void check_request(std::string_view request) {
    const wss_token_verdict verdict = wss_check_token(request, kToken);
    // Whether a credential is there does not depend on the token.
    FUZZ_CHECK((verdict == wss_token_verdict::missing) ==
               (wss_check_token(request, "other") == wss_token_verdict::missing));
    FUZZ_CHECK(wss_check_token(request, "") != wss_token_verdict::accepted);
    if (verdict != wss_token_verdict::missing) {
        // The parameter name may be percent-encoded; an entry starts "token.".
        FUZZ_CHECK(contains(request, "token") || contains(request, "%"));
    }
    if (verdict == wss_token_verdict::accepted) {
        FUZZ_CHECK(wss_check_token(request, kToken + "x") == wss_token_verdict::wrong);
    }

    const std::vector<std::string_view> offered = wss_offered_protocols(request);
    const char* begin = request.data();
    for (std::string_view entry : offered) {
        FUZZ_CHECK(!entry.empty() && !contains(entry, ","));
        FUZZ_CHECK(entry.front() != ' ' && entry.front() != '\t');
        FUZZ_CHECK(entry.back() != ' ' && entry.back() != '\t');
        FUZZ_CHECK(!contains(entry, "\r") && !contains(entry, "\n"));
        FUZZ_CHECK(entry.data() >= begin && entry.data() + entry.size() <= begin + request.size());
    }
    const std::vector<std::string> supported = {"console", "token." + kToken, ""};
    const std::string chosen = wss_choose_protocol(request, supported);
    if (!chosen.empty()) {
        bool was_offered = false;
        for (std::string_view entry : offered) was_offered = was_offered || entry == chosen;
        FUZZ_CHECK(was_offered && (chosen == supported[0] || chosen == supported[1]));
    }
}

// The input's first line as the token, in both forms.
void check_round_trip(std::string_view input) {
    std::string_view token = input.substr(0, input.find('\n'));
    if (token.size() > WSS_TOKEN_MAX) token = token.substr(0, WSS_TOKEN_MAX);
    if (token.empty()) return;

    const std::string query = "/?lang=zh&token=" + form_encode(token);
    FUZZ_CHECK(wss_check_token(request_with(query, ""), token) == wss_token_verdict::accepted);
    FUZZ_CHECK(wss_check_token(request_with(query + "&token=" + form_encode(token), ""), token) ==
               wss_token_verdict::wrong);

    if (!header_safe(token)) return;
    const std::string protocols =
        "Sec-WebSocket-Protocol: console, token." + std::string(token) + "\r\n";
    const std::string request = request_with("/", protocols);
    FUZZ_CHECK(wss_check_token(request, token) == wss_token_verdict::accepted);
    FUZZ_CHECK(wss_check_token(request_with(query, protocols), token) == wss_token_verdict::wrong);
    // The credential entry is never what the server names back.
    FUZZ_CHECK(wss_choose_protocol(request, {"console"}) == "console");
    bool credential_seen = false;
    for (std::string_view entry : wss_offered_protocols(request)) {
        if (wss_token_protocol_entry(entry)) {
            FUZZ_CHECK(entry.substr(WSS_TOKEN_PROTOCOL_PREFIX.size()) == token);
            credential_seen = true;
        }
    }
    FUZZ_CHECK(credential_seen);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The server reads at most one byte less than its buffer.
    if (size >= WSS_REQUEST_BUFFER) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    check_request(input);
    check_round_trip(input);

    // Equal exactly when the texts are, for tokens that can be configured.
    const std::string_view given = input.substr(0, input.find('\n'));
    FUZZ_CHECK(wss_token_equal(given, kToken) == (given == kToken));
    FUZZ_CHECK(!wss_token_equal(given, ""));
    return 0;
}
