#include "command_turn.h"

#include "clock.h"

namespace {

// Held by the command that runs; it keeps the serial port, the AT tool and
// the SMS sender free of concurrent use.
std::mutex g_turn_lock;

// Who holds g_turn_lock. A leaf lock: taken alone, or inside the turn, and
// only around these fields, so that reading them never waits on a command.
std::mutex g_holder_lock;
turn_state g_holder;     // guarded by g_holder_lock; held_ms unused here
int64_t g_since_ms = 0;  // guarded by g_holder_lock

}  // namespace

command_turn::command_turn(uint64_t client_id, turn_kind kind) : lock_(g_turn_lock) {
    std::lock_guard<std::mutex> holder(g_holder_lock);
    g_holder.held = true;
    g_holder.client_id = client_id;
    g_holder.kind = kind;
    g_since_ms = monotonic_ms();
}

command_turn::~command_turn() {
    std::lock_guard<std::mutex> holder(g_holder_lock);
    g_holder = turn_state{};
}

turn_state current_turn() {
    std::lock_guard<std::mutex> holder(g_holder_lock);
    turn_state now = g_holder;
    if (now.held) now.held_ms = monotonic_ms() - g_since_ms;
    return now;
}

const char* turn_kind_name(turn_kind kind) {
    switch (kind) {
        case turn_kind::modem:
            return "modem";
        case turn_kind::shell:
            return "shell";
        case turn_kind::sms:
            return "sms";
    }
    return "modem";
}
