// The console's message protocol: one WebSocket text message in, one reply
// out on the same connection. Recognises the JSON and plain forms, opens a
// sealed command, routes it to the shell, the modem or SMS submission and
// shapes the answer as the form asks. Holds the process-wide message lock
// and message counter; every text message of every client is handled under
// that lock, one after another. Returned texts belong to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "server_config.h"

// First size of a reply; a reply that does not fit gets a larger buffer
// rather than being cut into invalid JSON.
constexpr size_t REPLY_BUFFER_SIZE = 131072;
// The numbers of "SEND_SMS,<smsc>,<destination>,<text>" keep at most this
// much. The text is never cut: SMS submission refuses one too long to send.
constexpr size_t SMS_FIELD_NUMBER_MAX = 63;
constexpr int REPLY_SEND_ATTEMPTS = 3;
// Pauses around the lock and the send; see on_client_message.
constexpr int MESSAGE_PAUSE_LOCKED_1_MS = 1;
constexpr int MESSAGE_PAUSE_LOCKED_2_MS = 5;
constexpr int MESSAGE_PAUSE_UNLOCKED_MS = 1;
constexpr int REPLY_PAUSE_US = 100;      // before sending, and after each outcome
constexpr int REPLY_RETRY_PAUSE_MS = 1;  // between two failed sends

constexpr const char NO_ANSWER_TEXT[] = "无返回";
constexpr const char UNPARSABLE_COMMAND_TEXT[] = "ERROR: 无法解析命令";
// The answer to a CMD( command while "ALLOW_SHELL" is false.
constexpr const char SHELL_DISABLED_TEXT[] = "命令已禁用\nERROR";
// A request the console sends to learn what this server allows. Its answer
// is one "NAME=value" line per setting, then "OK".
constexpr const char SERVER_INFO_COMMAND[] = "SERVER_INFO";
// What the log shows instead of a "pub_key" value.
constexpr const char MASKED_KEY_TEXT[] = "***";

// The WebSocket message callback. Text messages (type 1) are handled under
// the message lock; anything else is logged and dropped without a reply.
// data holds size bytes (null when size is 0) and stays the server's.
void on_client_message(uint64_t client_id, const char* data, size_t size, int type);

// Checks that the client is still open, then runs process_console_message.
void handle_websocket_message(uint64_t client_id, const char* text);

// Decides the form, extracts (and opens) the command, carries it out and
// replies. Runs under the message lock.
void process_console_message(uint64_t client_id, const char* message_text);

// Builds the reply for the form (plain_form, or JSON with or without msg_id)
// and sends it, up to REPLY_SEND_ATTEMPTS times while the client stays open
// and nothing of it went out; a send that failed part-way drops the client.
void send_console_reply(uint64_t client_id, const std::optional<std::string>& msg_id,
                        const std::optional<std::string>& answer, bool plain_form);

// One text message to the client, its outcome logged; wss_send_text's result.
// *written, when given, gets the bytes that went out even on failure.
int safe_websocket_send(uint64_t client_id, const char* text, size_t* written = nullptr);

// The reply text send_console_reply sends, sealing with the current
// client_pub_key where the form calls for it. Always valid JSON (or, without
// msg_id in the JSON form, the whole answer as bare text), and valid UTF-8:
// bytes that are not become U+FFFD, since a browser drops the connection over
// a text message that is not UTF-8.
std::string build_console_reply(const std::optional<std::string>& msg_id,
                                const std::optional<std::string>& answer, bool plain_form);

// What one text message asks for, read under the message lock: the form, the
// command (opened when sealed) and the identifier. A "pub_key" member sets
// client_pub_key before the command is opened. In the JSON form a message
// without a readable command has no command.
struct console_request {
    bool json_form = false;
    std::optional<std::string> command;
    std::optional<std::string> msg_id;
};
console_request read_console_message(const std::string& text);

// The answer to SERVER_INFO_COMMAND: "ALLOW_SHELL=true" or "=false", with
// the shell on "SHELL_TIMEOUT=<seconds>" (so that a client can tell a slow
// command from a lost one), then "OK".
std::string server_info_answer(bool allow_shell, int shell_timeout_s);

// Where a command goes; the command ends at its first NUL byte. answer: the
// reply text is already known (SERVER_INFO, a refused or malformed CMD(, a
// malformed SEND_SMS), nothing runs.
enum class route_kind { answer, shell, sms, modem };
struct sms_fields {
    std::string smsc;
    std::string destination;
    std::string text;
};
struct command_route {
    route_kind kind = route_kind::answer;
    std::string text;  // the answer, the shell command line or the AT command
    sms_fields sms;    // route_kind::sms only
};
command_route route_console_command(const std::string& command, bool allow_shell,
                                    int shell_timeout_s = SHELL_TIMEOUT_DEFAULT_S);

// The shell command of a "CMD(" command: the text between the first "(" and
// the last ")". Nothing when no ")" follows the "(".
std::optional<std::string> shell_command_of(const std::string& command);

// The fields of "SEND_SMS,<smsc>,<destination>,<text>". Runs of commas
// separate the first three fields and the text like one comma (empty fields
// do not count); the text is the whole rest of the command, commas included,
// less one pair of double quotes that both begins and ends it. Nothing with
// fewer than four fields.
std::optional<sms_fields> split_sms_command(const std::string& command);

// The message text with the value of every "pub_key" member replaced by
// MASKED_KEY_TEXT, for the log: the key must not be written in the clear.
std::string mask_pub_key(const std::string& text);
