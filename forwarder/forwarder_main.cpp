#include "forwarder_main.h"

#include <unistd.h>

#include "at_port.h"
#include "clock.h"
#include "forwarder_config.h"
#include "forwarder_lock.h"
#include "notice_files.h"
#include "plain_log.h"
#include "poll_cycle.h"
#include "push_channels.h"
#include "sms_cache.h"

int forwarder_main() {
    if (!forwarder_lock_acquire(FORWARDER_LOCK_PATH)) return 0;

    forwarder_config& config = forwarder_settings_for_startup();
    if (forwarder_config_load(FORWARDER_CONFIG_PATH, config) < 0) {
        forwarder_lock_release(FORWARDER_LOCK_PATH);
        return 0;
    }
    if (const char* problem = forwarder_config_validate(config)) {
        plain_line(problem);
        forwarder_lock_release(FORWARDER_LOCK_PATH);
        return 0;
    }

    poll_state state;
    state.cache_path = SMS_CACHE_PATH;
    state.notice_path = NOTICE_PATH;
    state.tally_path = TALLY_PATH;
    const bool cache_found = access(SMS_CACHE_PATH, F_OK) == 0;
    poll_state_start(state, sms_cache_load(SMS_CACHE_PATH), cache_found);

    plain_line("Enjoy! 已完成初始化并开启转发功能，重启后完成开机自启。");
    plain_print("上次保存的最新短信时间戳: %lld\n", static_cast<long long>(state.newest_seen));
    plain_print("推送方式: %s\n", push_method_names[push_method_index(config)]);

    state.port = resolve_at_port(config);
    state.mode = resolve_at_mode(config);
    plain_print("使用串口: %s (模式: %s)\n", state.port.c_str(), config.at_mode.c_str());

    const forwarder_config& settings = forwarder_settings();
    state.push = [&settings](const std::string& text) { return push_message(settings, text); };
    state.retries = retry_load(PUSH_RETRY_PATH, push_retry_limit(settings));
    state.sleep = [](long ms) { sleep_ms(ms); };
    for (;;) poll_pass(state);
}
