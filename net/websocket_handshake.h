// The WebSocket opening handshake: finds the client's key in the upgrade
// request, computes the accept value and builds the fixed 101 reply; and the
// Origin check that keeps other web sites from driving the server through a
// visitor's browser. Texts returned here belong to the caller.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Size of the handshake read buffer; the request itself may use one byte less.
constexpr size_t WSS_REQUEST_BUFFER = 2048;
// Only this many characters of the client's key enter the digest.
constexpr size_t WSS_KEY_MAX = 24;
// Length of the accept value (Base64 of a SHA-1 digest).
constexpr size_t WSS_ACCEPT_LENGTH = 28;

// The reply for a handshake whose Origin is refused.
inline constexpr std::string_view WSS_FORBIDDEN_REPLY =
    "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";

// The accept value for a key: Base64 of SHA-1(first 24 key characters + GUID),
// 28 characters. Nothing for an empty key.
std::optional<std::string> wss_accept_key(std::string_view key);

// Finds the key line in the request (the first line holding
// "Sec-WebSocket-Key" in any letter case; its second space-separated word is
// the key) and writes the 101 reply into reply. Returns 0, or -1 when there is
// no key line or it has no second word. The request is not modified.
int wss_handshake_response(std::string_view request, std::string& reply);

// True when the request may open a connection: it carries no Origin header
// (not a browser), or every Origin it carries is in allowed_origins (compared
// without regard to case), or names the same host as the Host header (ports
// ignored) and that host is local: an IP address literal, "localhost", a name
// without a dot, or one under .lan, .local, .home.arpa or .internal.
bool wss_origin_allowed(std::string_view request, const std::vector<std::string>& allowed_origins);
