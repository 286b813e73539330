// The console message protocol on any text message, with the executors
// replaced by a stand-in that records where the command would go and
// answers with it, so nothing is run (SMS_DELETE's index list is read as
// the storage command reads it). What must hold: the form and the
// command are read as the protocol says, a route never carries more than
// the command held, every reply is valid UTF-8 and (when JSON) one whole
// value with the right msg_check and a result the key opens, and the log
// copy of the message never shows the key.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "json_reader.h"
#include "log_mask.h"
#include "message_protocol.h"
#include "reply_seal.h"
#include "sms_storage.h"

namespace {

std::string c_text(const std::string& s) {
    return s.substr(0, s.find('\0'));
}

bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, strlen(prefix), prefix) == 0;
}

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

bool whole_json(const std::string& text) {
    std::vector<jr_token> tokens(text.size() + 1);
    size_t count = 0;
    return jr_tokenize(text.c_str(), text.size(), 0, tokens.data(), tokens.size(), &count) ==
           static_cast<ssize_t>(text.size());
}

// The storage commands among those that go to the modem: SMS_DELETE's
// index list is accepted only as digits and single commas, each index once,
// and written out again it reads the same.
void check_storage_command(const std::string& cmd) {
    const storage_command kind = storage_command_of(cmd);
    FUZZ_CHECK((kind == storage_command::list) == (cmd == "SMS_LIST"));
    FUZZ_CHECK((kind == storage_command::remove) ==
               (cmd == "SMS_DELETE" || starts_with(cmd, "SMS_DELETE,")));
    std::optional<std::vector<int32_t>> indices = parse_delete_indices(cmd);
    if (!indices) return;
    FUZZ_CHECK(kind == storage_command::remove);
    FUZZ_CHECK(!indices->empty() && indices->size() <= SMS_DELETE_MAX_INDICES);
    const std::string list = cmd.substr(strlen("SMS_DELETE"));
    FUZZ_CHECK(list.find_first_not_of(",0123456789") == std::string::npos);
    FUZZ_CHECK(list.find(",,") == std::string::npos && list.back() != ',');
    std::string again = "SMS_DELETE";
    for (size_t i = 0; i < indices->size(); i++) {
        const int32_t index = (*indices)[i];
        FUZZ_CHECK(index >= 0 && index <= 99999);
        for (size_t k = 0; k < i; k++) FUZZ_CHECK((*indices)[k] != index);
        again += "," + std::to_string(index);
    }
    FUZZ_CHECK(parse_delete_indices(again) == indices);
}

// The recording stand-in: checks the route against the command and answers
// what a real executor might, the command's own bytes included.
std::string record(const std::string& command) {
    const std::string cmd = c_text(command);
    command_route route = route_console_command(command, true);

    // With the shell off, a CMD( is refused whatever follows and every other
    // command goes where it goes with the shell on.
    command_route shell_off = route_console_command(command, false);
    if (cmd == "SERVER_INFO") {
        FUZZ_CHECK(route.kind == route_kind::status &&
                   route.text == "ALLOW_SHELL=true\nSHELL_TIMEOUT=60\nBUSY=none\nOK");
        FUZZ_CHECK(shell_off.kind == route_kind::status &&
                   shell_off.text == "ALLOW_SHELL=false\nBUSY=none\nOK");
        FUZZ_CHECK(!route_turn(route));
        return route.text;
    }
    if (starts_with(cmd, "CMD(")) {
        FUZZ_CHECK(shell_off.kind == route_kind::answer && shell_off.text == "命令已禁用\nERROR");
    } else {
        FUZZ_CHECK(shell_off.kind == route.kind && shell_off.text == route.text);
    }

    switch (route.kind) {
        case route_kind::shell:
            FUZZ_CHECK(starts_with(cmd, "CMD("));
            FUZZ_CHECK(cmd.find(route.text) != std::string::npos);
            return route.text + "\nOK";
        case route_kind::sms:
            FUZZ_CHECK(starts_with(cmd, "SEND_SMS"));
            FUZZ_CHECK(route.sms.smsc.size() <= SMS_FIELD_NUMBER_MAX);
            FUZZ_CHECK(route.sms.destination.size() <= SMS_FIELD_NUMBER_MAX);
            // The text is the whole rest of the command, less a pair of quotes.
            FUZZ_CHECK(ends_with(cmd, route.sms.text) ||
                       ends_with(cmd, "\"" + route.sms.text + "\""));
            FUZZ_CHECK(!route.sms.text.empty() || ends_with(cmd, "\"\""));
            FUZZ_CHECK(!route.sms.smsc.empty() && !route.sms.destination.empty());
            if (fuzz_valid_utf8(cmd)) FUZZ_CHECK(fuzz_valid_utf8(route.sms.text));
            return "+CMGS: 1\r\nOK";
        case route_kind::modem:
            FUZZ_CHECK(!starts_with(cmd, "CMD(") && !starts_with(cmd, "SEND_SMS"));
            FUZZ_CHECK(route.text == cmd);
            check_storage_command(route.text);
            return route.text + "\r\nERROR";
        case route_kind::answer:
            // The two malformed forms have their fixed answers.
            FUZZ_CHECK(starts_with(cmd, "CMD(") ? route.text == "CMD语法错误"
                                                : route.text == "参数不足\nERROR");
            FUZZ_CHECK(starts_with(cmd, "CMD(") || starts_with(cmd, "SEND_SMS"));
            return route.text;
        case route_kind::status:
            break;  // only SERVER_INFO itself, checked above
    }
    FUZZ_CHECK(false);
    return {};
}

void check_reply(const std::optional<std::string>& msg_id, const std::string& answer,
                 bool plain_form, const std::string& key) {
    const std::string reply = build_console_reply(msg_id, answer, plain_form, key);
    FUZZ_CHECK(fuzz_valid_utf8(reply));
    if (!plain_form && !msg_id) return;  // the bare answer
    FUZZ_CHECK(whole_json(reply));
    const char* member = "data";
    if (msg_id) {
        const std::string id = c_text(*msg_id);
        FUZZ_CHECK(jr_find_string(reply.c_str(), "msg_check") == make_msg_check(id));
        if (fuzz_valid_utf8(id)) FUZZ_CHECK(jr_find_string(reply.c_str(), "msg_id") == id);
        member = "result";
    } else if (c_text(answer).find("ERROR") != std::string::npos) {
        member = "error";
    }
    std::optional<std::string> shown = jr_find_string(reply.c_str(), member);
    FUZZ_CHECK(shown);
    const std::string text = c_text(answer);
    if (key.empty() || text.empty()) {
        if (fuzz_valid_utf8(text)) FUZZ_CHECK(*shown == text);
        return;
    }
    FUZZ_CHECK(starts_with(*shown, SEAL_PREFIX));
    FUZZ_CHECK(open_sealed_with(key, shown->substr(strlen(SEAL_PREFIX))) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The server hands the callback a text that ends at its first NUL.
    std::string text(reinterpret_cast<const char*>(data), size);
    text = c_text(text);
    console_session session;

    console_request request = read_console_message(text, session);
    const bool json_form = text.find("\"msg_id\"") != std::string::npos ||
                           text.find("\"cmd_to_send\"") != std::string::npos;
    FUZZ_CHECK(request.json_form == json_form);
    if (!json_form) {
        FUZZ_CHECK(request.command && !request.msg_id);
        FUZZ_CHECK(text.compare(0, request.command->size(), *request.command) == 0);
        FUZZ_CHECK(text.find_first_not_of("\r\n", request.command->size()) == std::string::npos);
    }

    // A key the message set is never written to the log in the clear.
    // Checked where the key stands in the text as it is and nowhere else.
    const std::string key = session.pub_key;
    if (key.size() >= 4 && jr_find_raw(text.c_str(), "pub_key") == key &&
        occurrences(text, key) == 1) {
        FUZZ_CHECK(mask_pub_key(text).find(key) == std::string::npos);
    }

    if (!request.command) {
        check_reply(std::nullopt, UNPARSABLE_COMMAND_TEXT, false, key);
        return 0;
    }
    check_reply(request.msg_id, record(*request.command), !json_form, key);
    return 0;
}
