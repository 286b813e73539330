#include "websocket_auth.h"

#include <cstring>
#include <optional>
#include <string>

#include "hex.h"
#include "websocket_handshake.h"

namespace {

// A query component as a form encodes it: "%XX" is a byte and "+" a blank.
// Nothing when a "%" is not followed by two hex digits.
std::optional<std::string> form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%') {
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = hex_value(text[i + 1]);
            int lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi << 4 | lo);
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The query of the request target on the request line, without the "?";
// empty when there is none.
std::string_view request_query(std::string_view request) {
    std::string_view line = request.substr(0, request.find_first_of("\r\n"));
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return {};
    std::string_view target = line.substr(space + 1);
    target = target.substr(0, target.find(' '));
    target = target.substr(0, target.find('#'));
    size_t question = target.find('?');
    if (question == std::string_view::npos) return {};
    return target.substr(question + 1);
}

// What the request carries as its credential.
struct credential {
    int count = 0;         // credentials found
    bool readable = true;  // false when the one found could not be decoded
    std::string value;     // the last one found
};

void add(credential& cred, std::optional<std::string> value) {
    cred.count++;
    cred.readable = value.has_value();
    cred.value = value ? std::move(*value) : std::string();
}

credential find_credential(std::string_view request) {
    credential cred;
    std::string_view query = request_query(request);
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        size_t eq = pair.find('=');
        std::optional<std::string> name = form_decode(pair.substr(0, eq));
        if (!name || *name != WSS_TOKEN_PARAM) continue;
        add(cred, eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
    }
    for (std::string_view entry : wss_offered_protocols(request)) {
        if (wss_token_protocol_entry(entry))
            add(cred, std::string(entry.substr(WSS_TOKEN_PROTOCOL_PREFIX.size())));
    }
    return cred;
}

// A count stops here: enough to stay delayed, never near overflow.
constexpr int kFailuresKept = WSS_FAIL_LIMIT * 2;

bool same_address(const wss_fail_entry& e, std::string_view address) {
    std::string_view kept(e.address);
    return !kept.empty() && kept == address.substr(0, WSS_FAIL_ADDRESS_MAX);
}

bool window_open(const wss_fail_entry& e, int64_t now_ms) {
    return now_ms - e.last_ms < WSS_FAIL_WINDOW_MS;
}

// The entry a new address takes: a free one, else one whose window has
// passed, else the one with the fewest failures, the oldest among equals.
wss_fail_entry& entry_to_reuse(wss_fail_table& table, int64_t now_ms) {
    wss_fail_entry* best = &table.entries[0];
    for (wss_fail_entry& e : table.entries) {
        if (e.address[0] == '\0') return e;
        bool e_stale = !window_open(e, now_ms);
        bool best_stale = !window_open(*best, now_ms);
        if (e_stale != best_stale) {
            if (e_stale) best = &e;
            continue;
        }
        if (e.failures < best->failures ||
            (e.failures == best->failures && e.last_ms < best->last_ms))
            best = &e;
    }
    return *best;
}

}  // namespace

bool wss_token_equal(std::string_view given, std::string_view expected) {
    if (expected.empty() || expected.size() > WSS_TOKEN_MAX) return false;
    // Both padded to the same fixed width: the loop below reads every byte of
    // both whatever they hold, and a length difference counts as a mismatch.
    unsigned char a[WSS_TOKEN_MAX + 1] = {};
    unsigned char b[WSS_TOKEN_MAX + 1] = {};
    std::memcpy(a, given.data(), given.size() < sizeof a ? given.size() : sizeof a);
    std::memcpy(b, expected.data(), expected.size());
    unsigned diff = given.size() == expected.size() ? 0U : 1U;
    for (size_t i = 0; i < sizeof a; ++i) diff |= static_cast<unsigned>(a[i] ^ b[i]);
    return diff == 0;
}

bool wss_token_protocol_entry(std::string_view entry) {
    return entry.substr(0, WSS_TOKEN_PROTOCOL_PREFIX.size()) == WSS_TOKEN_PROTOCOL_PREFIX;
}

wss_token_verdict wss_check_token(std::string_view request, std::string_view token) {
    credential cred = find_credential(request);
    if (cred.count == 0) return wss_token_verdict::missing;
    // Compared even when refused for other reasons, so that the time taken
    // does not tell which reason it was.
    bool equal = wss_token_equal(cred.value, token);
    if (cred.count != 1 || !cred.readable || !equal) return wss_token_verdict::wrong;
    return wss_token_verdict::accepted;
}

bool wss_fail_delayed(const wss_fail_table& table, std::string_view address, int64_t now_ms) {
    for (const wss_fail_entry& e : table.entries)
        if (same_address(e, address)) return e.failures >= WSS_FAIL_LIMIT && window_open(e, now_ms);
    return false;
}

void wss_fail_record(wss_fail_table& table, std::string_view address, int64_t now_ms) {
    if (address.empty()) return;  // nothing to key it on
    for (wss_fail_entry& e : table.entries) {
        if (!same_address(e, address)) continue;
        if (!window_open(e, now_ms)) e.failures = 0;
        if (e.failures < kFailuresKept) e.failures++;
        e.last_ms = now_ms;
        return;
    }
    wss_fail_entry& e = entry_to_reuse(table, now_ms);
    std::string_view kept = address.substr(0, WSS_FAIL_ADDRESS_MAX);
    std::memset(e.address, 0, sizeof e.address);
    std::memcpy(e.address, kept.data(), kept.size());
    e.failures = 1;
    e.last_ms = now_ms;
}

void wss_fail_forget(wss_fail_table& table, std::string_view address) {
    for (wss_fail_entry& e : table.entries)
        if (same_address(e, address)) e = wss_fail_entry{};
}

size_t wss_fail_used(const wss_fail_table& table) {
    size_t n = 0;
    for (const wss_fail_entry& e : table.entries)
        if (e.address[0] != '\0') n++;
    return n;
}
