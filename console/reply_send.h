// Sends the console's replies: one text message to a connection, tried again
// while nothing of it went out, the connection dropped when a send failed
// part-way, every outcome logged. Knows nothing of what a reply says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr int REPLY_SEND_ATTEMPTS = 3;
constexpr int REPLY_PAUSE_US = 100;      // before sending, and after each outcome
constexpr int REPLY_RETRY_PAUSE_MS = 1;  // between two failed sends

// Sends reply to the client, up to REPLY_SEND_ATTEMPTS times while the client
// stays open and nothing of it went out; a send that failed part-way drops
// the client, since the peer would read anything sent after it as the rest of
// the broken frame.
void send_console_reply(uint64_t client_id, const std::string& reply);

// One text message to the client, its outcome logged; wss_send_text's result.
// *written, when given, gets the bytes that went out even on failure.
int safe_websocket_send(uint64_t client_id, const char* text, size_t* written = nullptr);
