// The cycle driven with made-up readers: when each reader runs, what the
// alert rules decide over runs of cycles, which notice the trigger file gets,
// the lines printed; and the slow readers on the worker thread, which must
// not hold the cycle up.
#include "monitor_cycle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr time_t kMarch5At1407Utc = 1709647620;

// What the made-up readers report in a cycle.
struct cycle_input {
    int cpu = 10;
    int memory = 40;
    float temperature = 45;
    const char* network = "已连接";
    sms_storage_counts storage{3, 50};
};

struct fake_world {
    cycle_input in;
    modem_radio radio{"LTE BAND 3", "中国移动", -95};
    int network_checks = 0;
    int storage_reads = 0;
    int radio_reads = 0;
    int resets = 0;
};

// A monitor over the made-up readers, writing into a temporary directory.
class cycle_harness {
  public:
    // adjust replaces readers after the made-up ones are in place.
    explicit cycle_harness(bool threaded = false, std::function<std::string()> network = nullptr,
                           const std::function<void(monitor_readers&)>& adjust = nullptr) {
        data_ = dir_.file("toastpane-data.json");
        trigger_ = dir_.file("toastpane-trigger.json");
        monitor_paths paths;
        paths.data_file = data_.c_str();
        paths.trigger_file = trigger_.c_str();
        monitor_readers r;
        fake_world& w = world;
        r.cpu = [&w] { return w.in.cpu; };
        r.memory = [&w](monitor_metrics& out) {
            out.memory_total = 240;
            out.memory_used = 240 * w.in.memory / 100;
            return w.in.memory;
        };
        r.temperature = [&w] { return w.in.temperature; };
        r.disk = [](monitor_metrics& out) {
            out.disk_total = 100;
            out.disk_used = 25;
            return 25;
        };
        r.uptime = [] { return std::string("1小时"); };
        r.connections = [] { return 7; };
        r.network = network ? std::move(network) : [&w] {
            w.network_checks++;
            return std::string(w.in.network);
        };
        r.storage = [&w] {
            w.storage_reads++;
            return w.in.storage;
        };
        r.radio = [&w] {
            w.radio_reads++;
            return w.radio;
        };
        r.device_model = [] { return std::string("Test Router"); };
        r.reset_display = [&w] { w.resets++; };
        r.clock = [] { return kMarch5At1407Utc; };
        if (adjust) adjust(r);
        state_ = std::make_unique<monitor_state>(std::move(r), paths, threaded);
        log_ = fopen(dir_.file("log").c_str(), "w+");
        state_->log = log_;
    }
    ~cycle_harness() {
        state_.reset();
        if (log_) fclose(log_);
    }
    cycle_harness(const cycle_harness&) = delete;
    cycle_harness& operator=(const cycle_harness&) = delete;

    void start() { monitor_startup(*state_, m); }
    // One cycle; true when it wrote the trigger file.
    bool cycle() {
        unlink(trigger_.c_str());
        monitor_cycle(*state_, m);
        cycles++;
        struct stat st {};
        return stat(trigger_.c_str(), &st) == 0;
    }
    std::string trigger() const { return read_file(trigger_); }
    const std::string& data_path() const { return data_; }
    const std::string& trigger_path() const { return trigger_; }
    std::string data() const { return read_file(data_); }
    std::string log() const {
        fflush(log_);
        return read_file(dir_.file("log"));
    }
    // The alert flags of the last cycle: cpu, memory, temperature, network,
    // new messages, full storage.
    std::string flags() const {
        return std::to_string(m.alert_cpu) + std::to_string(m.alert_memory) +
               std::to_string(m.alert_temperature) + std::to_string(m.alert_network) +
               std::to_string(m.sms_new) + std::to_string(m.sms_full);
    }

    fake_world world;
    monitor_metrics m;
    int cycles = 0;

  private:
    temp_dir dir_;
    std::string data_;
    std::string trigger_;
    FILE* log_ = nullptr;
    std::unique_ptr<monitor_state> state_;
};

struct phase {
    int cycles;
    cycle_input in;
};

struct notice {
    std::string title;     // of the trigger file written in that cycle
    std::string message;   // a part of the trigger file
    std::string log_line;  // the line printed for it
    int resets = 1;        // UCI resets in that cycle: one before the notice written
};

struct scenario {
    const char* what;
    std::vector<phase> phases;
    std::map<int, notice> notices;     // by cycle, from 1; none in any other cycle
    std::map<int, std::string> flags;  // flags() after these cycles
};

cycle_input with(cycle_input in, const std::function<void(cycle_input&)>& change) {
    change(in);
    return in;
}

}  // namespace

TEST(MonitorCycle, AlertsAndNotices) {
    const cycle_input calm;
    const cycle_input busy = with(calm, [](cycle_input& i) { i.cpu = 95; });
    const cycle_input full_mem = with(calm, [](cycle_input& i) { i.memory = 90; });
    const cycle_input offline = with(calm, [](cycle_input& i) { i.network = "未连接"; });
    const cycle_input offline_full_mem = with(offline, [](cycle_input& i) { i.memory = 90; });
    auto stored = [&](int count, int total, cycle_input in = cycle_input{}) {
        in.storage = {count, total};
        return in;
    };
    const std::string cpu_alert_line =
        "告警触发: CPU=95%, 内存=40%, 温度=45°C, 网络=已连接, 短信容量=6%\n";

    const scenario scenarios[] = {
        {"CPU alert in the 60th high cycle, cleared by one normal cycle",
         {{59, busy}, {1, busy}, {1, calm}, {60, busy}},
         {{60, {"系统告警", "CPU使用率过高: 95%", cpu_alert_line}},
          {121, {"系统告警", "CPU使用率过高: 95%", cpu_alert_line}}},
         {{59, "000000"}, {60, "100000"}, {61, "000000"}, {120, "000000"}, {121, "100000"}}},
        {"memory alert once, again after a quiet cycle",
         {{3, full_mem}, {1, calm}, {2, full_mem}},
         {{1,
           {"系统告警", "内存使用率过高: 90%",
            "告警触发: CPU=10%, 内存=90%, 温度=45°C, 网络=已连接, 短信容量=0%\n"}},
          {5, {"系统告警", "内存使用率过高: 90%", ""}}},
         {{3, "010000"}, {4, "000000"}}},
        {"a condition joining another raises nothing",
         {{30, offline}, {3, offline_full_mem}},
         {{30,
           {"系统告警", "网络连接异常: 未连接",
            "告警触发: CPU=10%, 内存=40%, 温度=45°C, 网络=未连接, 短信容量=6%\n"}}},
         {{29, "000000"}, {30, "000100"}, {33, "010100"}}},
        {"new messages at the second reading; none when the count falls",
         {{30, stored(3, 50)}, {30, stored(4, 50)}, {30, stored(2, 50)}, {30, stored(2, 50)}},
         {{60, {"新短信通知", "当前短信: 4/50", "新短信通知: 当前短信 4/50\n"}}},
         {{30, "000000"}, {60, "000010"}, {61, "000000"}, {90, "000000"}}},
        {"a failed reading sets the baseline to 0",
         {{30, stored(0, 0)}, {30, stored(3, 50)}},
         {{60, {"新短信通知", "当前短信: 3/50", "新短信通知: 当前短信 3/50\n"}}},
         {{60, "000010"}}},
        {"46 of 50 is full, 45 of 50 is not",
         {{30, stored(46, 50)}, {30, stored(45, 50)}},
         {{30,
           {"系统告警", "短信容量不足: 46/50 (92%)",
            "告警触发: CPU=10%, 内存=40%, 温度=45°C, 网络=已连接, 短信容量=92%\n"}}},
         {{29, "000000"}, {30, "000001"}, {59, "000001"}, {60, "000000"}}},
        {"the alert notice wins over the new-message notice",
         {{30, stored(3, 50)}, {29, stored(4, 50)}, {1, stored(4, 50, full_mem)}},
         {{60, {"系统告警", "内存使用率过高: 90%", "新短信通知: 当前短信 4/50\n"}}},
         {{60, "010010"}}},
    };

    for (const scenario& s : scenarios) {
        SCOPED_TRACE(s.what);
        cycle_harness h;
        h.world.in = s.phases.front().in;
        h.start();
        std::string log_before = h.log();
        for (const phase& p : s.phases) {
            h.world.in = p.in;
            for (int i = 0; i < p.cycles; i++) {
                const int resets = h.world.resets;
                const bool wrote = h.cycle();
                const int c = h.cycles;
                auto expected = s.notices.find(c);
                if (expected == s.notices.end()) {
                    EXPECT_FALSE(wrote) << "cycle " << c << ": " << h.trigger();
                    EXPECT_EQ(h.world.resets, resets) << "cycle " << c;
                    EXPECT_EQ(h.log(), log_before) << "cycle " << c;
                } else {
                    const notice& n = expected->second;
                    ASSERT_TRUE(wrote) << "cycle " << c;
                    const std::string trigger = h.trigger();
                    EXPECT_NE(trigger.find("\"title\": \"" + n.title + "\""), std::string::npos)
                        << "cycle " << c << ": " << trigger;
                    EXPECT_NE(trigger.find(n.message), std::string::npos)
                        << "cycle " << c << ": " << trigger;
                    EXPECT_EQ(h.world.resets - resets, n.resets) << "cycle " << c;
                    const std::string log = h.log();
                    EXPECT_NE(log.find(n.log_line, log_before.size()), std::string::npos)
                        << "cycle " << c << ": " << log.substr(log_before.size());
                    log_before = log;
                }
                auto flags = s.flags.find(c);
                if (flags != s.flags.end()) {
                    EXPECT_EQ(h.flags(), flags->second) << "cycle " << c;
                }
            }
        }
        // The data file shows the last cycle's flags.
        EXPECT_NE(h.data().find("\"smsNew\": " + std::to_string(h.m.sms_new)), std::string::npos);
    }
}

TEST(MonitorCycle, StartUpAndWhenTheReadersRun) {
    cycle_harness h;
    h.world.in.network = "未连接";
    h.start();
    EXPECT_EQ(h.log(), "系统监控程序启动...\n数据文件: " + h.data_path() + "\n告警文件: " +
                           h.trigger_path() + "\n设备型号: Test Router\n初始网络状态: 未连接\n");
    EXPECT_EQ(h.world.network_checks, 1);
    h.world.in.network = "已连接";

    for (int c = 1; c <= 600; c++) {
        h.cycle();
        // Network every 10th cycle, storage every 30th, radio every 600th.
        EXPECT_EQ(h.world.network_checks, 1 + c / 10) << c;
        EXPECT_EQ(h.world.storage_reads, c / 30) << c;
        EXPECT_EQ(h.world.radio_reads, c / 600) << c;
        EXPECT_EQ(h.m.network, c < 10 ? "未连接" : "已连接") << c;
        EXPECT_EQ(h.m.sms_count, c < 30 ? 0 : 3) << c;
        EXPECT_EQ(h.m.modem_band, c < 600 ? "" : "LTE BAND 3") << c;
    }
    EXPECT_EQ(h.m.modem_isp, "中国移动");
    EXPECT_EQ(h.m.modem_rsrp, -95);
    const std::string data = h.data();
    EXPECT_NE(data.find("\"modemBand\": \"LTE BAND 3\",\n  \"modemISP\": \"中国移动\",\n"
                        "  \"modemRSRP\": -95,\n  \"deviceModel\": \"Test Router\",\n"
                        "  \"connections\": 7,\n"),
              std::string::npos)
        << data;
    EXPECT_NE(data.find("\"memoryUsed\": 96,\n"), std::string::npos) << data;
}

// A network check that takes as long as the test wants.
class held_check {
  public:
    std::string run() {
        std::unique_lock<std::mutex> hold(lock_);
        calls_++;
        started_.notify_all();
        released_.wait(hold, [&] { return open_; });
        return result_;
    }
    void release(const std::string& result) {
        std::lock_guard<std::mutex> hold(lock_);
        result_ = result;
        open_ = true;
        released_.notify_all();
    }
    void hold_next() {
        std::lock_guard<std::mutex> hold(lock_);
        open_ = false;
    }
    int calls() {
        std::lock_guard<std::mutex> hold(lock_);
        return calls_;
    }
    bool wait_calls(int n) {
        std::unique_lock<std::mutex> hold(lock_);
        return started_.wait_for(hold, 5s, [&] { return calls_ >= n; });
    }

  private:
    std::mutex lock_;
    std::condition_variable released_;
    std::condition_variable started_;
    bool open_ = true;
    int calls_ = 0;
    std::string result_ = "未连接";
};

// Lets a held check go when a test ends early, before the worker is joined.
struct release_on_exit {
    held_check& check;
    ~release_on_exit() { check.release("未连接"); }
};

TEST(MonitorCycle, SlowNetworkCheckDoesNotHoldTheCycle) {
    held_check check;
    cycle_harness h(true, [&check] { return check.run(); });
    release_on_exit guard{check};
    h.start();  // the first check runs at once: nothing held yet
    ASSERT_EQ(check.calls(), 1);
    check.hold_next();

    for (int c = 1; c <= 9; c++) h.cycle();
    h.cycle();  // the 10th starts a check that does not come back
    ASSERT_TRUE(check.wait_calls(2));
    // Thirty cycles go by while it hangs; the cached text keeps counting
    // towards the network alert, and no second check is started.
    for (int c = 11; c <= 30; c++) {
        h.cycle();
        EXPECT_EQ(h.m.network, "未连接") << c;
    }
    EXPECT_EQ(h.m.alert_network, 1);
    EXPECT_EQ(check.calls(), 2);

    // The answer arrives: the next cycle shows it and starts the overdue
    // check at once.
    check.release("已连接");
    ASSERT_TRUE(wait_until(
        [&] {
            h.cycle();
            return h.m.network == "已连接";
        },
        5s));
    EXPECT_EQ(h.m.alert_network, 0);
    h.cycle();
    EXPECT_TRUE(check.wait_calls(3));
}

// The storage query and the overlay's UCI reset hang (a modem tool or uci
// that never returns): every cycle still ends at once with its data file,
// the notice waits for its reset, and the counts for their query.
TEST(MonitorCycle, HangingToolAndUciDoNotHoldTheCycle) {
    held_check storage;
    held_check reset;
    storage.hold_next();
    reset.hold_next();
    cycle_harness t(true, nullptr, [&](monitor_readers& r) {
        r.storage = [&storage] {
            storage.run();
            return sms_storage_counts{3, 50};
        };
        r.reset_display = [&reset] { reset.run(); };
    });
    release_on_exit free_storage{storage};
    release_on_exit free_reset{reset};
    t.world.in.memory = 90;  // an alert in the first cycle
    t.start();
    for (int c = 1; c <= 35; c++) {
        auto begun = std::chrono::steady_clock::now();
        unlink(t.data_path().c_str());
        EXPECT_FALSE(t.cycle()) << "the notice came before its reset, cycle " << c;
        EXPECT_LT(ms_since(begun), 500) << "cycle " << c;
        EXPECT_NE(t.data().find("\"memory\": 90,"), std::string::npos) << "cycle " << c;
        EXPECT_EQ(t.m.alert_memory, 1);
        EXPECT_EQ(t.m.sms_count, 0) << "cycle " << c;
    }
    ASSERT_TRUE(reset.wait_calls(1));

    reset.release("");
    ASSERT_TRUE(wait_until([&] { return t.cycle(); }, 5s));
    EXPECT_NE(t.trigger().find("内存使用率过高: 90%"), std::string::npos) << t.trigger();
    storage.release("");
    ASSERT_TRUE(wait_until(
        [&] {
            t.cycle();
            return t.m.sms_count == 3;
        },
        5s));
    EXPECT_EQ(t.m.sms_total, 50);
}
