// What belongs to one console connection rather than to the process: the
// record lives from the connection's opening to its close, attached to it in
// the connection table (client_events.h), and is handed to the protocol with
// each of the connection's messages. Used under the message lock only.
#pragma once

#include <string>

#include "reply_seal.h"

struct console_session {
    // The key this client sent last as "pub_key", at most SEAL_PUB_KEY_MAX
    // bytes: its replies are sealed and its sealed commands opened with it.
    // Empty: sealing off. No other connection's key ever applies here.
    std::string pub_key;
};

// Takes the key a message sent; a longer one is cut to SEAL_PUB_KEY_MAX bytes.
inline void set_session_key(console_session& session, const std::string& key) {
    session.pub_key.assign(key, 0, SEAL_PUB_KEY_MAX);
}
