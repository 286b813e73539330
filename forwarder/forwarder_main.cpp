#include "forwarder_main.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include "at_port.h"
#include "clock.h"
#include "file_write.h"
#include "forwarder_config.h"
#include "forwarder_lock.h"
#include "forwarder_state.h"
#include "notice_files.h"
#include "plain_log.h"
#include "poll_cycle.h"
#include "push_channels.h"
#include "sms_cache.h"

namespace {

// The retry queue of the releases before the durable record, taken over once.
constexpr const char* kOldRetryPath = "/tmp/pellwick_retry.json";
constexpr mode_t kStateDirMode = 0700;

constexpr const char* kTestText = "这是一条测试消息：收到它，说明短信转发的推送设置可用。";

void print_usage(const char* program) {
    plain_print("用法: %s [选项]\n", program);
    plain_line("选项:");
    plain_line("  --test       按配置发送一条测试推送，显示服务的回答；成功退出码为0，失败为1");
    plain_line("  -h, --help   显示此帮助信息");
}

// The owner's request to post again what waits parked (kill -USR1): taken
// at the next pass.
volatile sig_atomic_t g_resend = 0;

void on_resend_signal(int /*signal*/) {
    g_resend = 1;
}

bool take_resend_request() {
    if (g_resend == 0) return false;
    g_resend = 0;
    return true;
}

int run_daemon() {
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

    struct sigaction resend {};
    resend.sa_handler = on_resend_signal;
    sigemptyset(&resend.sa_mask);
    resend.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &resend, nullptr);

    // Made owner-only: the record holds message texts.
    if (!dir_make(config.state_dir.c_str(), kStateDirMode)) {
        plain_print("无法创建状态目录: %s (%s)\n", config.state_dir.c_str(), strerror(errno));
    }

    poll_settings settings;
    settings.delete_after_forward = delete_after_forward(config);
    settings.retry_limit = push_retry_limit(config);
    settings.fingerprint = push_settings_fingerprint(config);
    settings.refusal_setting = push_refusal_setting(config);
    settings.state_path = config.state_dir + "/" + STATE_FILE_NAME;
    settings.cache_path = SMS_CACHE_PATH;
    settings.notice_path = NOTICE_PATH;
    settings.tally_path = TALLY_PATH;
    settings.old_seen_path = SMS_SEEN_PATH;
    settings.old_retry_path = kOldRetryPath;

    poll_hooks hooks;
    // The process-wide record: it outlives the loop.
    const forwarder_config& read_only = forwarder_settings();
    hooks.push = [&read_only](const std::string& text) { return push_message(read_only, text); };
    hooks.sleep = [](long ms) { sleep_ms(ms); };
    hooks.now_ms = monotonic_ms;
    hooks.resend_requested = take_resend_request;

    poll_state state;
    poll_start(settings, hooks, state);

    plain_line("Enjoy! 已完成初始化并开启转发功能，重启后完成开机自启。");
    plain_print("上次保存的最新短信时间戳: %lld\n", static_cast<long long>(state.newest_seen));
    plain_print("推送方式: %s\n", push_method_names[push_method_index(config)]);

    settings.port = resolve_at_port(config);
    settings.mode = resolve_at_mode(config);
    plain_print("使用串口: %s (模式: %s)\n", settings.port.c_str(), config.at_mode.c_str());
    plain_print("状态目录: %s\n", config.state_dir.c_str());
    for (;;) poll_pass(settings, hooks, state);
}

}  // namespace

int forwarder_test_push(const char* config_path) {
    forwarder_config config;
    if (forwarder_config_load(config_path, config) < 0) return 1;
    if (const char* problem = forwarder_config_validate(config)) {
        plain_line(problem);
        return 1;
    }
    plain_print("推送方式: %s\n", push_method_names[push_method_index(config)]);
    if (push_message(config, kTestText) != 0) {
        plain_line("测试推送失败。");
        return 1;
    }
    plain_line("测试推送成功。");
    return 0;
}

int forwarder_main(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "pellwick";
    if (argc > 1) {
        const char* arg = argv[1];
        if (argc == 2 && strcmp(arg, "--test") == 0)
            return forwarder_test_push(FORWARDER_CONFIG_PATH);
        if (argc == 2 && (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0)) {
            print_usage(program);
            return 0;
        }
        plain_print("未知参数: %s\n", arg);
        print_usage(program);
        return 1;
    }
    return run_daemon();
}
