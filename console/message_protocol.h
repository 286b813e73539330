// The console's message protocol: the text of one message and the session of
// the connection that sent it in, the reply text out. Recognises the JSON and
// plain forms, opens a sealed command with the session's key, routes it to
// the shell, the modem or SMS submission and shapes the answer as the form
// asks. Reading a message uses the session and belongs on the connection's
// receive thread; carrying a command out that uses the modem or the shell
// needs its turn (command_turn.h, route_turn). Sending the reply is
// reply_send.h's. Returned texts belong to the caller.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "command_turn.h"
#include "console_session.h"
#include "modem_finder.h"
#include "server_config.h"
#include "sms_submit.h"

// First size of a reply; a reply that does not fit gets a larger buffer
// rather than being cut into invalid JSON.
constexpr size_t REPLY_BUFFER_SIZE = 131072;
// The numbers of "SEND_SMS,<smsc>,<destination>,<text>" keep at most this
// much. The text is never cut: SMS submission refuses one too long to send.
constexpr size_t SMS_FIELD_NUMBER_MAX = 63;

constexpr const char NO_ANSWER_TEXT[] = "无返回";
constexpr const char UNPARSABLE_COMMAND_TEXT[] = "ERROR: 无法解析命令";
// The answer to a CMD( command while "ALLOW_SHELL" is false.
constexpr const char SHELL_DISABLED_TEXT[] = "命令已禁用\nERROR";
// A request the console sends to learn what this server allows and whether
// it is busy. Its answer is one "NAME=value" line per setting, then "OK".
// It never waits for the turn (command_turn.h).
constexpr const char SERVER_INFO_COMMAND[] = "SERVER_INFO";
// What carrying out a command works with besides the command, the same for
// every connection: the settings, the one SMS sender of the process, and
// where the modem is.
struct console_service {
    server_config settings;
    sms_sender sms;
    // Asked for the modem's port by every command that needs it; null: the
    // settings' device.
    modem_finder* finder = nullptr;
};

// The reply to one text message (up to its first NUL byte) from the client
// whose session this is: read_console_message, carry_out, then
// build_console_reply with the session's key, all on the calling thread. In the JSON form a message
// without a readable command gets UNPARSABLE_COMMAND_TEXT as bare text and
// runs nothing.
std::string console_reply(const std::string& text, console_session& session,
                          console_service& service);

// The reply text for the form (plain_form, or JSON with or without msg_id),
// the answer sealed with key where the form calls for it and key is not
// empty. Always valid JSON (or, without msg_id in the JSON form, the whole
// answer as bare text), and valid UTF-8: bytes that are not become U+FFFD,
// since a browser drops the connection over a text message that is not UTF-8.
std::string build_console_reply(const std::optional<std::string>& msg_id,
                                const std::optional<std::string>& answer, bool plain_form,
                                const std::string& key);

// What one text message asks for: the form, the command (opened with the
// session's key when sealed) and the identifier. A "pub_key" member sets the
// session's key before the command is opened. In the JSON form a message
// without a readable command has no command.
struct console_request {
    bool json_form = false;
    std::optional<std::string> command;
    std::optional<std::string> msg_id;
};
console_request read_console_message(const std::string& text, console_session& session);

// Carries the command out for the client client_id: a known answer, the
// server's status, the shell, SMS submission with the service's sender, the
// SMS storage commands or the modem, with the service's settings. A command
// for the modem while its port is not found yet answers MODEM_NOT_FOUND_TEXT.
// Nothing when the executor gave no answer. The caller holds the turn for
// the routes that take one (route_turn).
std::optional<std::string> carry_out(const std::string& command, console_service& service,
                                     uint64_t client_id = 0);

// What SERVER_INFO tells a client of the turn: nobody holds it, its own
// command does, or another connection's does; what kind and for how long.
enum class busy_owner { none, own, other };
struct busy_report {
    busy_owner owner = busy_owner::none;
    turn_kind kind = turn_kind::modem;
    int seconds = 0;
};
busy_report busy_seen_by(uint64_t client_id);

// The answer to SERVER_INFO_COMMAND: "ALLOW_SHELL=true" or "=false", with
// the shell on "SHELL_TIMEOUT=<seconds>" (so that a client can tell a slow
// command from a lost one); "BUSY=none", "own" or "other", and while busy
// "BUSY_KIND=modem|shell|sms" and "BUSY_SECONDS=<n>" (so that a client can
// tell a busy router from a stopped one); then "OK".
std::string server_info_answer(bool allow_shell, int shell_timeout_s, const busy_report& busy = {});

// Where a command goes; the command ends at its first NUL byte. answer: the
// reply text is already known (a refused or malformed CMD(, a malformed
// SEND_SMS), nothing runs; status: SERVER_INFO, answered from the settings
// and the turn.
enum class route_kind { answer, status, shell, sms, modem };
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

// The kind of turn a route waits for; nothing for the routes that use
// neither the modem nor the shell (answer, status), which never wait.
std::optional<turn_kind> route_turn(const command_route& route);

// The shell command of a "CMD(" command: the text between the first "(" and
// the last ")". Nothing when no ")" follows the "(".
std::optional<std::string> shell_command_of(const std::string& command);

// The fields of "SEND_SMS,<smsc>,<destination>,<text>". Runs of commas
// separate the first three fields and the text like one comma (empty fields
// do not count); the text is the whole rest of the command, commas included,
// less one pair of double quotes that both begins and ends it. Nothing with
// fewer than four fields.
std::optional<sms_fields> split_sms_command(const std::string& command);
