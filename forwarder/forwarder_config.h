// The forwarder's settings: the record with its defaults, the reader of the
// UCI option file, the check of the chosen push service and the table of push
// method names. The process-wide record lives here; start-up fills it once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Capacities of the settings (bytes kept, without a terminator).
constexpr size_t FW_FLAG_MAX = 7;     // enable, push_type
constexpr size_t FW_VALUE_MAX = 127;  // tokens, keys, ids and the title
constexpr size_t FW_PORT_MAX = 63;    // at_port
constexpr size_t FW_MODE_MAX = 31;    // at_mode

constexpr size_t FW_TARGETS_MAX = 16;        // config target sections read
constexpr size_t FW_TARGET_NAME_MAX = 31;    // letters, digits and underscores
constexpr size_t FW_TARGET_VALUES_MAX = 64;  // option and list lines kept per section
constexpr size_t FW_BODY_MAX = 1023;         // a webhook's body template

constexpr const char* FORWARDER_CONFIG_PATH = "/etc/config/pellwick";
// Where the forwarder keeps what it owes and what it has handled: on flash,
// so that a reboot loses nothing.
constexpr const char* FORWARDER_STATE_DIR = "/etc/pellwick";

// One "config target 'NAME'" section as read: its option and list lines in
// file order (key, value), each value cut to FW_BODY_MAX bytes. What they
// mean is forward_targets.h's business.
struct target_section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> options;
    std::vector<std::pair<std::string, std::string>> lists;
};

struct forwarder_config {
    std::string enable = "0";  // stored only; the daemon never acts on it
    std::string push_type = "0";
    std::string pushplus_token;
    std::string wxpusher_token;
    std::string wxpusher_topicids;
    std::string pushdeer_key;
    std::string wxpusher_webhook;
    std::string bark_did;
    std::string dingtalk_token;
    std::string feishu_webhook;
    std::string iyuu_token;
    std::string telegram_bot_token;
    std::string telegram_chat_id;
    std::string sms_title = "CPE短信转发标题未定义";
    std::string at_port = "qmodem";     // "", "auto", "qmodem" or a device path
    std::string at_mode = "tom_modem";  // "direct" (any case) talks to the port itself

    // Scheme and host (and port) of each push service, without a trailing
    // slash: the channel's path follows. Self-hosted services set their own.
    std::string pushplus_server = "http://www.pushplus.plus";
    std::string wxpusher_server = "https://wxpusher.zjiecode.com";
    std::string pushdeer_server = "https://api2.pushdeer.com";
    std::string wecom_server = "https://qyapi.weixin.qq.com";
    std::string bark_server = "https://api.day.app";
    std::string bark_icon = "https://day.app/assets/images/avatar.jpg";
    std::string dingtalk_server = "https://oapi.dingtalk.com";
    std::string feishu_server = "https://open.feishu.cn";
    std::string iyuu_server = "https://iyuu.cn";
    std::string telegram_server = "https://api.telegram.org";
    // Kept for old configurations: above 0, the failed posts after the first
    // after which a message is given up (see push_retry_limit); 0 or unset,
    // a message is posted until it is delivered or has waited its time.
    std::string push_retries = "0";
    // "1": a message's storage entries are deleted once a push of it
    // succeeded, so that a small SIM storage never fills up.
    std::string delete_after_forward = "0";
    // The directory of the forwarder's durable record, made (0700) when missing.
    std::string state_dir = FORWARDER_STATE_DIR;
    // "1": the main section's service is told of the modem's and SIM's
    // troubles, as a target section with the same option is.
    std::string notify_health = "0";

    // The file names push_type: the single service of the main section is
    // a target beside the target sections.
    bool push_type_set = false;
    std::vector<target_section> targets;  // in file order, at most FW_TARGETS_MAX
};

constexpr int PUSH_METHOD_COUNT = 9;
// Indexed by the digit of push_type.
inline constexpr const char* push_method_names[PUSH_METHOD_COUNT] = {
    "PushPlus", "WxPusher", "PushDeer", "WxWork Webhook", "Bark",
    "DingTalk", "Feishu",   "iyuu",     "Telegram",
};

void forwarder_config_defaults(forwarder_config& config);

// Sets the defaults, then reads the file as uci writes it ("config type
// 'name'", "option key 'value'", "list key 'value'"; values single-quoted,
// double-quoted or bare). The options of every section but a "config target"
// one are the main settings: the last line for an option wins, an empty value
// sets nothing. A target section's lines are kept in config.targets. Returns
// the number of lines that set a known main option, or -1 when the file
// cannot be opened. Values longer than a field's capacity are cut to it.
// Credentials are masked in the log lines.
int forwarder_config_load(const char* path, forwarder_config& config);

// The push method's index 0..8, or -1 when push_type is not one such digit.
int push_method_index(const forwarder_config& config);

constexpr int PUSH_RETRIES_MAX = 1000000;
// push_retries as a number: its decimal digits, at most PUSH_RETRIES_MAX; 0
// (no limit) when it is not a plain decimal number.
int push_retry_limit(const forwarder_config& config);

// A digest of every setting of the push service (its type, keys, servers and
// title), so that a start can tell whether they changed since the last run.
uint64_t push_settings_fingerprint(const forwarder_config& config);

// true when delete_after_forward is exactly "1".
bool delete_after_forward(const forwarder_config& config);

// true for an option whose value is a secret (a token, a key, a webhook URL
// or header): the log shows it masked.
bool forwarder_option_secret(const char* key);

// The option the push service of push_type misses (the first when two do),
// or null when it has them all or push_type names none.
const char* forwarder_missing_option(const forwarder_config& config);

// Sets a main option by name (as in the file), cut to its field. false when
// there is no such option.
bool forwarder_config_set(forwarder_config& config, const char* key, const std::string& value);

// Nothing when the chosen push service has its settings, else the message to
// print (a static text). Prints nothing itself.
const char* forwarder_config_validate(const forwarder_config& config);

// The process-wide settings. Read freely; written only by start-up (and tests)
// through forwarder_settings_for_startup.
const forwarder_config& forwarder_settings();
forwarder_config& forwarder_settings_for_startup();
