// What belongs to one console connection rather than to the process: the
// record lives from the connection's opening to its close, attached to it in
// the connection table (client_events.h), and is handed to the protocol with
// each of the connection's messages. Its key is read and set on the
// connection's receive thread only; its queue is shared with the
// connection's worker (command_queue.h).
#pragma once

#include <cstdint>
#include <string>

#include "command_queue.h"
#include "reply_seal.h"

struct console_session {
    // The connection this session belongs to; 0 outside a server (tests).
    uint64_t client_id = 0;
    // The key this client sent last as "pub_key", at most SEAL_PUB_KEY_MAX
    // bytes: its replies are sealed and its sealed commands opened with it.
    // Empty: sealing off. No other connection's key ever applies here.
    std::string pub_key;
    // The connection's commands waiting for their turn, in the order sent.
    command_queue queue;
};

// Takes the key a message sent; a longer one is cut to SEAL_PUB_KEY_MAX bytes.
inline void set_session_key(console_session& session, const std::string& key) {
    session.pub_key.assign(key, 0, SEAL_PUB_KEY_MAX);
}
