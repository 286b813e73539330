// Commands that use the modem or the shell run one at a time across every
// connection: each waits here for its turn. Who holds the turn, with what
// kind of command and since when, can be read at any moment without waiting
// behind it, so that a client can tell a router busy with someone else's
// long command from one that stopped answering.
// The turn is the process-wide message lock: taken before any lock of the
// WebSocket server, held while the reply is sent.
#pragma once

#include <cstdint>
#include <mutex>

enum class turn_kind { modem, shell, sms };

// What holds the turn now.
struct turn_state {
    bool held = false;
    uint64_t client_id = 0;  // the connection whose command runs
    turn_kind kind = turn_kind::modem;
    int64_t held_ms = 0;  // how long it has run
};

// The turn, held for the life of the object: waits for it (without a
// deadline: every command that holds it has its own), then records the
// holder until the object goes.
class command_turn {
  public:
    command_turn(uint64_t client_id, turn_kind kind);
    ~command_turn();
    command_turn(const command_turn&) = delete;
    command_turn& operator=(const command_turn&) = delete;

  private:
    std::unique_lock<std::mutex> lock_;
};

// A snapshot of the turn; never waits behind the command that holds it.
turn_state current_turn();

// "modem", "shell" or "sms".
const char* turn_kind_name(turn_kind kind);
