#include "forwarder_main.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include "at_port.h"
#include "clock.h"
#include "file_write.h"
#include "forward_targets.h"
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
    plain_line("  --test [目标] 按配置向每个目标 (或指定目标) 发送一条测试推送，显示服务的回答；");
    plain_line("               全部成功退出码为0，有失败为1，无此目标为2");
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

// The targets the daemon runs, read once at start.
std::vector<forward_target> g_targets;

// The targets of the settings; false (told) when none can run. A file
// without target sections is judged as the releases before judged it.
bool start_targets(const forwarder_config& config) {
    if (config.targets.empty()) {
        if (const char* problem = forwarder_config_validate(config)) {
            plain_line(problem);
            return false;
        }
    }
    g_targets = forward_targets(config);
    if (g_targets.empty()) {
        plain_line("没有可用的推送目标，程序已退出！");
        return false;
    }
    return true;
}

int run_daemon() {
    if (!forwarder_lock_acquire(FORWARDER_LOCK_PATH)) return 0;

    forwarder_config& config = forwarder_settings_for_startup();
    if (forwarder_config_load(FORWARDER_CONFIG_PATH, config) < 0) {
        forwarder_lock_release(FORWARDER_LOCK_PATH);
        return 0;
    }
    if (!start_targets(config)) {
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
    settings.targets.clear();
    for (const forward_target& t : g_targets) {
        poll_target p;
        p.name = t.name;
        p.fingerprint = t.fingerprint;
        p.refusal_setting = target_refusal_setting(t);
        p.rules = t.rules;
        p.notify_health = t.notify_health;
        settings.targets.push_back(std::move(p));
    }
    settings.state_path = config.state_dir + "/" + STATE_FILE_NAME;
    settings.cache_path = SMS_CACHE_PATH;
    settings.notice_path = NOTICE_PATH;
    settings.tally_path = TALLY_PATH;
    settings.old_seen_path = SMS_SEEN_PATH;
    settings.old_retry_path = kOldRetryPath;

    poll_hooks hooks;
    hooks.push = [](const std::string& name, const std::string& text) {
        for (const forward_target& t : g_targets) {
            if (t.name == name) return push_to_target(t, text);
        }
        return -1;
    };
    hooks.sleep = [](long ms) { sleep_ms(ms); };
    hooks.now_ms = monotonic_ms;
    hooks.resend_requested = take_resend_request;

    poll_state state;
    poll_start(settings, hooks, state);

    plain_line("Enjoy! 已完成初始化并开启转发功能，重启后完成开机自启。");
    plain_print("上次保存的最新短信时间戳: %lld\n", static_cast<long long>(state.newest_seen));
    for (const forward_target& t : g_targets) {
        if (t.name == OUTBOX_MAIN_TARGET && t.kind < PUSH_METHOD_COUNT) {
            plain_print("推送方式: %s\n", push_method_names[t.kind]);
        } else {
            plain_print("推送目标: %s (%s)\n", t.name.c_str(), target_type_names[t.kind]);
        }
    }

    settings.port = resolve_at_port(config);
    settings.mode = resolve_at_mode(config);
    plain_print("使用串口: %s (模式: %s)\n", settings.port.c_str(), config.at_mode.c_str());
    plain_print("状态目录: %s\n", config.state_dir.c_str());
    for (;;) poll_pass(settings, hooks, state);
}

}  // namespace

int forwarder_test_push(const char* config_path, const char* name) {
    forwarder_config config;
    if (forwarder_config_load(config_path, config) < 0) return 1;
    if (config.targets.empty() && name == nullptr) {
        // The single service of the releases before, told as they told it.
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
    const std::vector<forward_target> targets = forward_targets(config);
    int tested = 0;
    int failed = 0;
    for (const forward_target& t : targets) {
        if (name != nullptr && t.name != name) continue;
        tested++;
        plain_print("测试目标: %s (%s)\n", t.name.c_str(), target_type_names[t.kind]);
        const bool ok = push_to_target(t, kTestText) == 0;
        failed += ok ? 0 : 1;
        plain_print("test %s %s\n", t.name.c_str(), ok ? "ok" : "failed");
    }
    if (tested == 0) {
        plain_print("没有可用的推送目标%s%s\n", name != nullptr ? ": " : "",
                    name != nullptr ? name : "");
        return name != nullptr ? FORWARDER_TEST_NO_TARGET : 1;
    }
    return failed == 0 ? 0 : 1;
}

int forwarder_main(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "pellwick";
    if (argc > 1) {
        const char* arg = argv[1];
        if (strcmp(arg, "--test") == 0 && argc <= 3)
            return forwarder_test_push(FORWARDER_CONFIG_PATH, argc == 3 ? argv[2] : nullptr);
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
