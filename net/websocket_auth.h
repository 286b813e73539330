// The access token of the opening handshake and the table that slows down
// addresses whose handshakes keep failing it. Pure functions over the
// request bytes and a table the caller owns (and locks), so that they can be
// tested and fuzzed without sockets; nothing here logs, and no text returned
// or kept here ever holds the token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Longest token that can be configured; also the width of every comparison.
constexpr size_t WSS_TOKEN_MAX = 255;
// The query parameter and the Sec-WebSocket-Protocol entry that carry it:
// "GET /?token=<value>" or "Sec-WebSocket-Protocol: token.<value>".
inline constexpr std::string_view WSS_TOKEN_PARAM = "token";
inline constexpr std::string_view WSS_TOKEN_PROTOCOL_PREFIX = "token.";

// The reply to a handshake without the right token.
inline constexpr std::string_view WSS_UNAUTHORIZED_REPLY =
    "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// Failures from one address that are answered at once; more within
// WSS_FAIL_WINDOW_MS of the previous one make its next handshakes wait.
constexpr int WSS_FAIL_LIMIT = 5;
constexpr int64_t WSS_FAIL_WINDOW_MS = 60000;
// How long the refusal of such an address waits before it goes out.
constexpr uint32_t WSS_FAIL_DELAY_MS = 2000;
// Addresses remembered at once; the least telling entry makes room.
constexpr size_t WSS_FAIL_TABLE_SIZE = 32;
// A numeric IPv6 address with a scope fits; longer texts are cut.
constexpr size_t WSS_FAIL_ADDRESS_MAX = 63;

enum class wss_token_verdict {
    accepted,  // exactly one credential, and it is the token
    missing,   // no credential at all
    wrong,     // a credential that is not the token, or more than one
};

// True when given is expected. The time taken depends on neither text: both
// are compared over WSS_TOKEN_MAX bytes whatever their lengths. An empty
// expected token matches nothing.
bool wss_token_equal(std::string_view given, std::string_view expected);

// Looks for the credential in the request: the query parameter "token" of
// the request target (percent-decoded, "+" read as a blank, as a form would
// encode it) and every Sec-WebSocket-Protocol entry that starts with
// "token." (the rest taken as it is), and checks it against token. Two or
// more credentials are refused rather than tried one by one, so that one
// handshake is one guess.
wss_token_verdict wss_check_token(std::string_view request, std::string_view token);

// True when a Sec-WebSocket-Protocol entry is a credential rather than a
// subprotocol: it is never named as the chosen subprotocol.
bool wss_token_protocol_entry(std::string_view entry);

struct wss_fail_entry {
    char address[WSS_FAIL_ADDRESS_MAX + 1] = {};  // empty: a free entry
    int failures = 0;
    int64_t last_ms = 0;  // steady-clock time of the latest failure
};

// Recent failed handshakes per peer address, fixed in size.
struct wss_fail_table {
    wss_fail_entry entries[WSS_FAIL_TABLE_SIZE];
};

// True when a handshake from address must wait WSS_FAIL_DELAY_MS: it has
// failed WSS_FAIL_LIMIT times or more, the latest within WSS_FAIL_WINDOW_MS
// of now_ms.
bool wss_fail_delayed(const wss_fail_table& table, std::string_view address, int64_t now_ms);

// Counts one failed handshake from address. A count whose latest failure is
// older than the window starts again. A new address takes a free entry, else
// the entry that says least: one whose window has passed, else the one with
// the fewest failures (the oldest of those), so that many addresses failing
// once cannot push out one that keeps failing.
void wss_fail_record(wss_fail_table& table, std::string_view address, int64_t now_ms);

// Forgets address after a successful handshake.
void wss_fail_forget(wss_fail_table& table, std::string_view address);

// Entries in use (for tests and reports).
size_t wss_fail_used(const wss_fail_table& table);
