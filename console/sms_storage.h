// The console's two storage commands: "SMS_LIST" reads and decodes the
// modem's whole message storage and answers the joined messages as JSON;
// "SMS_DELETE,<index>[,<index>...]" deletes stored entries one by one. Both
// talk to the modem through the path the settings choose (the serial port
// itself, or `tom_modem`) and answer a new text ending in a status line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

constexpr const char SMS_LIST_WORD[] = "SMS_LIST";
constexpr const char SMS_DELETE_WORD[] = "SMS_DELETE";
constexpr size_t SMS_DELETE_MAX_INDICES = 50;
constexpr size_t SMS_INDEX_MAX_DIGITS = 5;  // storage indices stay far below 100000
constexpr const char SMS_BAD_ARGUMENTS[] = "参数错误\nERROR";

enum class storage_command { none, list, remove };

// Which storage command a console command is: exactly the word "SMS_LIST",
// or "SMS_DELETE" alone or followed by a comma. Anything else, every AT
// command among them (they begin with "AT"), is none.
storage_command storage_command_of(const std::string& command);

// The indices of "SMS_DELETE,<index>[,<index>...]" in the order given, each
// once: 1 to SMS_DELETE_MAX_INDICES indices of 1 to SMS_INDEX_MAX_DIGITS
// decimal digits, separated by single commas and nothing else. Nothing for
// any other text.
std::optional<std::vector<int32_t>> parse_delete_indices(const std::string& command);

// Selects PDU mode, lists the whole storage and answers the messages as
// inbox_json writes them, then "\nOK"; or a failure text ending in "\nERROR".
std::string sms_storage_list(const std::string& port, bool direct);

// AT+CMGD for each index in turn, one line per index ("<index>: OK", or
// "<index>: " and the modem's last line), then "OK" when every one
// succeeded and "ERROR" otherwise.
std::string sms_storage_delete(const std::string& port, bool direct,
                               const std::vector<int32_t>& indices);
