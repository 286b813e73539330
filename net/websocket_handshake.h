// The WebSocket opening handshake: finds the client's key in the upgrade
// request, computes the accept value and builds the 101 reply (naming the
// subprotocol chosen from the client's offer, if any); and the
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
// the key) and writes the 101 reply into reply, naming protocol as the chosen
// subprotocol when it is not empty. Returns 0, or -1 when there is no key
// line or it has no second word. The request is not modified.
int wss_handshake_response(std::string_view request, std::string& reply,
                           std::string_view protocol = {});

// The subprotocols the client offers: every comma-separated entry of every
// Sec-WebSocket-Protocol header, trimmed, empty entries left out, in order.
std::vector<std::string_view> wss_offered_protocols(std::string_view request);

// The subprotocol to name in the 101 reply: the first entry the client
// offers that is one of supported (compared exactly, as subprotocol names
// are case-sensitive). Empty when there is none: the reply then names no
// subprotocol, which is how a server declines all of them.
std::string wss_choose_protocol(std::string_view request,
                                const std::vector<std::string>& supported);

// True when the request may open a connection: it carries no Origin header
// (not a browser), or every Origin it carries is in allowed_origins (compared
// without regard to case), or names the same host as the Host header (ports
// ignored) and that host is local: an IP address literal, "localhost", a name
// without a dot, or one under .lan, .local, .home.arpa or .internal.
bool wss_origin_allowed(std::string_view request, const std::vector<std::string>& allowed_origins);
