#include "websocket_handshake.h"

#include <arpa/inet.h>

#include <cstdint>

#include "base64.h"
#include "sha1.h"

namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::string_view kKeyHeader = "sec-websocket-key";
constexpr std::string_view kProtocolHeader = "Sec-WebSocket-Protocol";
constexpr std::string_view kReplyHead =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: ";
// Name suffixes that only resolve inside a home or site network, so a page
// served under them cannot belong to an outside attacker.
constexpr std::string_view kLocalSuffixes[] = {".lan", ".local", ".home.arpa", ".internal"};

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool icontains(std::string_view text, std::string_view needle) {
    if (needle.size() > text.size()) return false;
    for (size_t i = 0; i + needle.size() <= text.size(); ++i)
        if (iequals(text.substr(i, needle.size()), needle)) return true;
    return false;
}

// Calls fn for each non-empty line; runs of CR and LF separate lines.
// Stops early when fn returns false.
template <typename Fn>
void for_each_line(std::string_view text, Fn fn) {
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
        size_t start = i;
        while (i < text.size() && text[i] != '\r' && text[i] != '\n') ++i;
        if (i > start && !fn(text.substr(start, i - start))) return;
    }
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Values of every header line named `name` (any letter case), trimmed; the
// request line is skipped. The views point into request.
std::vector<std::string_view> header_values(std::string_view request, std::string_view name) {
    std::vector<std::string_view> values;
    bool first = true;
    for_each_line(request, [&](std::string_view line) {
        if (first) {
            first = false;
            return true;
        }
        size_t colon = line.find(':');
        if (colon != std::string_view::npos && iequals(line.substr(0, colon), name))
            values.push_back(trim(line.substr(colon + 1)));
        return true;
    });
    return values;
}

// The host of an authority "host[:port]" or "[v6]:port", lower case and
// without a trailing dot; nothing when the authority is malformed.
std::optional<std::string> authority_host(std::string_view auth) {
    if (auth.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host;
    std::string_view rest;
    if (!auth.empty() && auth.front() == '[') {
        size_t close = auth.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = auth.substr(0, close + 1);
        rest = auth.substr(close + 1);
    } else {
        size_t colon = auth.find(':');
        host = auth.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : auth.substr(colon);
    }
    if (!rest.empty()) {
        if (rest.front() != ':') return std::nullopt;
        for (char c : rest.substr(1))
            if (c < '0' || c > '9') return std::nullopt;
    }
    std::string out;
    for (char c : host) out += lower(c);
    if (out.size() > 1 && out.back() == '.') out.pop_back();
    if (out.empty()) return std::nullopt;
    return out;
}

// The host of a serialised origin "scheme://host[:port]".
std::optional<std::string> origin_host(std::string_view origin) {
    size_t sep = origin.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    std::string_view auth = origin.substr(sep + 3);
    size_t end = auth.find_first_of("/?#");
    if (end != std::string_view::npos) {
        // A serialised origin has no path; tolerate only a lone final "/".
        if (auth.substr(end) != "/") return std::nullopt;
        auth = auth.substr(0, end);
    }
    return authority_host(auth);
}

bool valid_name(std::string_view name) {
    if (name.empty() || name.front() == '.' || name.find("..") != std::string_view::npos)
        return false;
    for (char c : name) {
        bool ok =
            (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// A host that an outside attacker cannot make a browser reach under its own
// name: an address literal, or a name that only resolves locally.
bool local_host(const std::string& host) {
    unsigned char addr[16];
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        std::string inner = host.substr(1, host.size() - 2);
        return inet_pton(AF_INET6, inner.c_str(), addr) == 1;
    }
    if (inet_pton(AF_INET, host.c_str(), addr) == 1) return true;
    if (!valid_name(host)) return false;
    if (host.find('.') == std::string::npos) return true;  // "localhost" and bare names
    std::string_view h = host;
    for (std::string_view suffix : kLocalSuffixes)
        if (h.size() > suffix.size() && h.substr(h.size() - suffix.size()) == suffix) return true;
    return false;
}

bool origin_ok(std::string_view origin, const std::optional<std::string>& host,
               const std::vector<std::string>& allowed) {
    for (const std::string& a : allowed)
        if (iequals(a, origin)) return true;
    if (!host) return false;
    auto oh = origin_host(origin);
    return oh && *oh == *host && local_host(*host);
}

}  // namespace

std::optional<std::string> wss_accept_key(std::string_view key) {
    if (key.empty()) return std::nullopt;
    std::string input(key.substr(0, WSS_KEY_MAX));
    input += kGuid;
    sha1_context ctx;
    uint8_t digest[SHA1_DIGEST_SIZE];
    if (sha1_reset(&ctx) != SHA1_SUCCESS ||
        sha1_input(&ctx, input.data(), input.size()) != SHA1_SUCCESS ||
        sha1_result(&ctx, digest) != SHA1_SUCCESS)
        return std::nullopt;
    auto encoded = base64_encode(digest, sizeof digest);
    if (!encoded) return std::nullopt;
    if (!encoded->empty() && encoded->back() == '\n') encoded->pop_back();
    return encoded;
}

std::vector<std::string_view> wss_offered_protocols(std::string_view request) {
    std::vector<std::string_view> entries;
    for (std::string_view value : header_values(request, kProtocolHeader)) {
        while (!value.empty()) {
            size_t comma = value.find(',');
            std::string_view entry = trim(value.substr(0, comma));
            if (!entry.empty()) entries.push_back(entry);
            value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
        }
    }
    return entries;
}

std::string wss_choose_protocol(std::string_view request,
                                const std::vector<std::string>& supported) {
    for (std::string_view entry : wss_offered_protocols(request))
        for (const std::string& name : supported)
            if (!name.empty() && entry == name) return name;
    return std::string();
}

int wss_handshake_response(std::string_view request, std::string& reply,
                           std::string_view protocol) {
    std::string_view key_line;
    for_each_line(request, [&](std::string_view line) {
        if (!icontains(line, kKeyHeader)) return true;
        key_line = line;
        return false;
    });
    if (key_line.empty()) return -1;

    // The key is the second word of the line, words separated by runs of spaces.
    std::string_view words = key_line;
    std::string_view key;
    for (int n = 0; n < 2; ++n) {
        while (!words.empty() && words.front() == ' ') words.remove_prefix(1);
        size_t end = words.find(' ');
        key = words.substr(0, end);
        words.remove_prefix(key.size());
    }
    if (key.empty()) return -1;

    auto accept = wss_accept_key(key);
    if (!accept) return -1;
    reply.assign(kReplyHead);
    reply += *accept;
    if (!protocol.empty()) {
        reply += "\r\n";
        reply += kProtocolHeader;
        reply += ": ";
        reply += protocol;
    }
    reply += "\r\n\r\n";
    return 0;
}

bool wss_origin_allowed(std::string_view request, const std::vector<std::string>& allowed_origins) {
    auto origins = header_values(request, "Origin");
    if (origins.empty()) return true;
    auto hosts = header_values(request, "Host");
    std::optional<std::string> host;
    if (!hosts.empty()) host = authority_host(hosts.front());
    for (std::string_view origin : origins)
        if (!origin_ok(origin, host, allowed_origins)) return false;
    return true;
}
