#include "at_exchange.h"

#include <vector>

#include "clock.h"
#include "modem_lock.h"

namespace {

// The probe's rules, the same for every program.
constexpr int kProbeWaitMs = 1000;  // ten reads 100 ms apart
constexpr int kProbeIdleMs = 100;
constexpr size_t kProbeReadMax = 63;
constexpr size_t kProbeReplyMax = 254;
// A modem in another program's conversation is still a modem: wait for it
// to end (a listing or an SMS dialogue) rather than pass the device over.
constexpr int kProbeLockWaitMs = 10000;

bool has_end(const std::string& reply, const std::vector<std::string_view>& markers) {
    for (std::string_view m : markers) {
        if (reply.find(m) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

at_reply at_exchange(modem_port& port, std::string_view line, const at_exchange_rules& rules) {
    at_reply reply;
    reply.sent = port.write_all(line.data(), line.size(), monotonic_ms() + MODEM_WRITE_DEADLINE_MS);
    if (rules.drain) port.drain();
    const int64_t start = monotonic_ms();
    const int64_t deadline = start + rules.reply_wait_ms;
    if (rules.first_pause_ms > 0) sleep_ms(rules.first_pause_ms);

    std::vector<char> piece(rules.read_max);
    bool nudged = false;
    bool woke = false;  // the last wait ended early, yet the read found nothing
    for (int pass = 0;; ++pass) {
        size_t n = port.read_some(piece.data(), piece.size());
        if (n > 0) {
            woke = false;
            size_t room = rules.reply_max - reply.text.size();
            if (n <= room) {
                reply.text.append(piece.data(), n);
            } else if (rules.cut_when_full) {
                reply.text.append(piece.data(), room);
            }
            if (has_end(reply.text, rules.end_markers)) {
                reply.complete = true;
                break;
            }
            if (rules.cut_when_full && reply.text.size() >= rules.reply_max) break;
        } else if (rules.on_quiet) {
            rules.on_quiet(pass);
        }
        int64_t now = monotonic_ms();
        if (!nudged && rules.nudge_after_ms >= 0 && now - start >= rules.nudge_after_ms) {
            // Some modems hold their answer until one more carriage return.
            port.write_all("\r", 1, now + MODEM_WRITE_DEADLINE_MS);
            nudged = true;
        }
        int64_t left = deadline - now;
        if (left <= 0) break;
        if (n > 0) continue;
        int wait = static_cast<int>(left < rules.idle_wait_ms ? left : rules.idle_wait_ms);
        if (woke) {
            // A port that reports input yet yields none (a modem being
            // unplugged): plain pauses, no spinning.
            sleep_ms(wait);
            woke = false;
        } else {
            // Wake on the next byte rather than after a fixed pause.
            woke = port.wait_readable(wait);
        }
    }
    return reply;
}

bool at_port_answers(const char* path, std::string* errors) {
    std::string ignored;
    std::string& said = errors != nullptr ? *errors : ignored;
    modem_lock lock = modem_lock_take(path, monotonic_ms() + kProbeLockWaitMs);
    said += lock.error();
    if (!lock.usable()) return false;
    modem_port port(path);
    said += port.take_errors();
    if (!port.is_open()) return false;
    port.flush();
    at_exchange_rules rules;
    rules.end_markers = {"OK"};
    rules.reply_wait_ms = kProbeWaitMs;
    rules.idle_wait_ms = kProbeIdleMs;
    rules.read_max = kProbeReadMax;
    rules.reply_max = kProbeReplyMax;
    const bool answers = at_exchange(port, "AT\r", rules).complete;
    said += port.take_errors();
    return answers;
}

std::optional<std::string> first_answering_port(
    const std::vector<std::string>& paths, const std::function<bool(const std::string&)>& try_it,
    const std::function<bool(const char*)>& probe) {
    for (const std::string& path : paths) {
        if (try_it(path) && probe(path.c_str())) return path;
    }
    return std::nullopt;
}
