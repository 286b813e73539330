// The shipped kestrun end to end, as a black box: the real binary with its
// real fixed paths, inside a private mount namespace whose root is an
// overlay of this machine's, with the test's own directories over /tmp,
// /www, /etc/config and /usr/share/qmodem, and a private network namespace
// without a route, where every echo request of the network check fails as
// it is sent. PATH holds the stand-ins: tom_modem against the simulated
// modem, uci recording its calls; a fixed /proc/meminfo gives fixed memory
// figures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "clock.h"
#include "modem_sim.h"
#include "pdu_builder.h"
#include "process.h"
#include "program_run.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

const char* const kDataFile = "/www/luci-static/resources/toastpane-data.json";
const char* const kTriggerFile = "/www/luci-static/resources/toastpane-trigger.json";
const char* const kModel = "E2E Router \"Q\" \\ 1";

// How kestrun is started: through the emulator in a cross build.
std::vector<std::string> kestrun_command() {
    return target_command({KESTRUN_PATH});
}

std::string exit_text(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// The arguments that run kestrun as root of its own little machine in dir:
// fixed_memory lays a fixed /proc/meminfo into the root; first_on_path is a
// directory of kestrun's /tmp put in front of the stand-ins.
std::vector<std::string> kestrun_argv(const temp_dir& dir, const std::string& at_port,
                                      bool fixed_memory, const std::string& first_on_path) {
    for (const char* sub : {"layers", "root", "tmp", "tmp/sysinfo", "www", "www/luci-static",
                            "www/luci-static/resources", "config", "qmodem"}) {
        mkdir(dir.file(sub).c_str(), 0755);
    }
    write_file(dir.file("tmp/sysinfo/model"), std::string(kModel) + "\n");
    // 246380 KiB in all, 103224 used: 41 %, 240 and 100 MiB.
    if (fixed_memory)
        write_file(dir.file("meminfo"),
                   "MemTotal:         246380 kB\nMemFree:           89432 kB\n"
                   "Buffers:           10000 kB\nCached:            40000 kB\n"
                   "SReclaimable:       3724 kB\n");
    write_file(dir.file("config/qmodem"),
               "config modem-device 'modem1'\n\toption at_port '" + at_port + "'\n");
    child_run({"cp", std::string(MT_STANDINS_DIR) + "/modem_ctrl.sh", dir.file("qmodem")},
              child_stderr::discard, 0);
    std::vector<std::string> argv = {
        "unshare",
        "--mount",
        "--net",
        "--propagation",
        "private",
        "/bin/sh",
        PRIVATE_ROOT_SCRIPT,
        dir.path(),
        "env",
        "PATH=" + (first_on_path.empty() ? "" : first_on_path + ":") + MT_SYSTEM_STANDINS_DIR +
            ":" + MT_STANDINS_DIR + ":/usr/sbin:/usr/bin:/sbin:/bin",
        "UCI_LOG=/tmp/uci-calls",
        "UCI_STORE=/tmp/uci-store",
    };
    for (const std::string& part : kestrun_command()) argv.push_back(part);
    return argv;
}

// One kestrun run in its own root, killed and reaped on every path out.
class kestrun_run {
  public:
    explicit kestrun_run(const std::string& at_port, bool fixed_memory = true,
                         const std::string& first_on_path = "")
        : run_(kestrun_argv(dir_, at_port, fixed_memory, first_on_path),
               {{std::string("KEEP_DIRS=") + MT_KEEP_DIRS}, ""}) {}

    bool started() const { return run_.started(); }
    pid_t pid() const { return run_.pid(); }
    // A path inside kestrun's root, as seen from here.
    std::string outside(const std::string& inside) const { return dir_.path() + inside; }

    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
        return run_.wait_for(text, timeout);
    }
    // Stops kestrun and returns its wait status, or -1.
    int stop(int signal) { return run_.stop(signal, 10s, 10s); }
    const std::string& output() const { return run_.output(); }

  private:
    temp_dir dir_;  // before run_: the root is laid out in it
    program_run run_;
};

// One rewrite of the data file as the test saw it.
struct data_write {
    int64_t at_ms;
    std::string text;
};

// Polls the data file until it has been replaced count times or the time is
// up; each replacement is a new file, told apart by inode and change time.
// after(n) runs right after the n-th write was seen.
std::vector<data_write> watch_data_file(const std::string& path, int count,
                                        std::chrono::milliseconds timeout,
                                        const std::function<void(int)>& after) {
    std::vector<data_write> writes;
    ino_t last_ino = 0;
    timespec last_time{};
    int64_t deadline = monotonic_ms() + timeout.count();
    while (static_cast<int>(writes.size()) < count && monotonic_ms() < deadline) {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 &&
            (st.st_ino != last_ino || st.st_mtim.tv_sec != last_time.tv_sec ||
             st.st_mtim.tv_nsec != last_time.tv_nsec)) {
            last_ino = st.st_ino;
            last_time = st.st_mtim;
            writes.push_back({monotonic_ms(), read_file(path)});
            after(static_cast<int>(writes.size()));
        }
        sleep_ms(20);
    }
    return writes;
}

// jq's reading of a stream of JSON texts, one compact line each; stops at the
// first text that is not valid JSON.
std::vector<std::string> jq_lines(const std::string& filter, const std::string& stream) {
    temp_dir dir;
    write_file(dir.file("stream"), stream);
    auto r = child_run({"jq", "-c", filter, dir.file("stream")}, child_stderr::discard, 1 << 20);
    std::vector<std::string> lines;
    if (!r) return lines;
    size_t start = 0;
    for (size_t end; (end = r->output.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(r->output.substr(start, end - start));
    }
    return lines;
}

}  // namespace

// A minute of the daemon: a data file every second while every ping fails,
// the network alert in cycle 30 (30 cycles offline), the first storage
// reading started then and shown from cycle 31 (the query runs beside the
// cycle), a message added meanwhile reported in cycle 61.
TEST(KestrunE2e, AMinuteOfCycles) {
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    auto pdu = build_deliver_pdu(sms_deliver{});
    ASSERT_TRUE(pdu);
    for (int i = 0; i < 3; i++) sim->store_next(*pdu);

    kestrun_run run(sim->port());
    ASSERT_TRUE(run.started());
    // The first network check, before the first cycle.
    ASSERT_TRUE(run.wait_for_output("初始网络状态: 未连接\n", 30s)) << run.output();
    EXPECT_EQ(run.output(), std::string("系统监控程序启动...\n数据文件: ") + kDataFile +
                                "\n告警文件: " + kTriggerFile + "\n设备型号: " + kModel +
                                "\n初始网络状态: 未连接\n");

    const std::string trigger = run.outside(kTriggerFile);
    std::string alert_notice;
    std::string sms_notice;
    auto wait_for_notice = [&](const char* title) {
        std::string text;
        wait_until(
            [&] {
                text = read_file(trigger);
                return text.find(title) != std::string::npos;
            },
            3s);
        return text;
    };
    std::vector<data_write> writes =
        watch_data_file(run.outside(kDataFile), 61, 120s, [&](int cycle) {
            if (cycle == 30) alert_notice = wait_for_notice("系统告警");
            // The first reading is in: the fourth message, for the next one.
            if (cycle == 31) sim->store_next(*pdu);
            if (cycle == 61) sms_notice = wait_for_notice("新短信通知");
        });
    ASSERT_EQ(writes.size(), 61u) << run.output();
    ASSERT_TRUE(run.wait_for_output("新短信通知: 当前短信 4/50\n", 5s)) << run.output();

    const int status = run.stop(SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << exit_text(status);

    // Every write is valid JSON (jq stops at the first that is not) with the
    // expected values.
    std::string stream;
    for (const data_write& w : writes) stream += w.text;
    const std::vector<std::string> values = jq_lines(
        "[.network, .smsCount, .smsTotal, .alerts.network, .alerts.smsNew, .memory, "
        ".memoryTotal, .memoryUsed, .deviceModel, .modemBand, .modemISP, .modemRSRP, "
        "(.time | test(\"^[0-9]{2}:[0-9]{2}$\")), (.cpu | type), (.temperature | type), "
        "(.diskTotal > 0), (.uptime | length > 0), (.connections | type), (keys | length), "
        "(.alerts | keys | length)]",
        stream);
    ASSERT_EQ(values.size(), writes.size()) << stream;
    const std::string same = R"(41,240,100,"E2E Router \"Q\" \\ 1","","",0,true,"number",)"
                             R"("number",true,true,"number",19,6])";
    for (int cycle = 1; cycle <= 61; cycle++) {
        // Storage, network alert, new messages; then what every cycle shares.
        std::string want = "[\"未连接\",";
        want += cycle < 30    ? "0,0,0,0,"
                : cycle == 30 ? "0,0,1,0,"
                : cycle < 61  ? "3,50,1,0,"
                              : "4,50,1,1,";
        want += same;
        EXPECT_EQ(values[cycle - 1], want) << "cycle " << cycle;
    }

    // The rhythm holds while the storage queries run.
    int64_t longest = 0;
    for (size_t i = 1; i < writes.size(); i++) {
        longest = std::max(longest, writes[i].at_ms - writes[i - 1].at_ms);
    }
    EXPECT_LT(longest, 2500) << "longest pause between two data files, ms";

    // Cycle 30: the network alert; cycle 61: the new message, while the
    // alert still holds and so raises nothing new. Each after a UCI reset.
    EXPECT_EQ(
        jq_lines(
            "[.title, (.messages | length), (.messages[0] | sub(\"^\\\\[[0-9 :-]+\\\\] \"; \"\"))]",
            alert_notice),
        std::vector<std::string>{R"(["系统告警",1,"网络连接异常: 未连接"])"})
        << alert_notice;
    EXPECT_EQ(jq_lines("[.title, .messages[1]]", sms_notice),
              std::vector<std::string>{R"(["新短信通知","当前短信: 4/50"])"})
        << sms_notice;
    const std::string out = run.output();
    // Raised before the first storage reading was in.
    EXPECT_NE(out.find(", 网络=未连接, 短信容量=0%\n"), std::string::npos) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 7) << out;  // 5 start-up lines, 2 notices
    EXPECT_EQ(read_file(run.outside("/tmp/uci-calls")),
              "set toastpane.trigger.display=false\ncommit toastpane\n"
              "set toastpane.trigger.display=false\ncommit toastpane\n");
    EXPECT_EQ(sim->commands(), std::vector<std::string>(2, "AT+CPMS?"));

    // Nothing but the two files is left in the panel's directory.
    auto r = child_run({"ls", "-A", run.outside("/www/luci-static/resources")},
                       child_stderr::discard, 4096);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->output, "toastpane-data.json\ntoastpane-trigger.json\n");
}

// The modem tool and uci hang for 40 s, longer than their deadlines, from
// cycle 30 on: the first storage query starts there, and the network alert
// (30 cycles offline) wants the overlay reset before its notice. The data
// file is still rewritten every second, with the memory figures that
// BusyBox's free gives on this machine, and the notice comes once the
// reset's deadline has passed.
TEST(KestrunE2e, HangingToolAndUciDoNotStallTheCycle) {
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    kestrun_run run(sim->port(), false, "/tmp/hang");
    ASSERT_TRUE(run.started());
    // In kestrun's own /tmp; each notes its process id, so that the test
    // can end the ones still sleeping.
    const std::string hang = run.outside("/tmp/hang");
    mkdir(hang.c_str(), 0755);
    for (const char* tool : {"tom_modem", "uci"}) {
        write_file(hang + "/" + tool, "#!/bin/sh\necho $$ >> /tmp/hung-pids\nexec sleep 40\n");
        chmod((hang + "/" + tool).c_str(), 0755);
    }
    struct end_hung {
        std::string pids;
        ~end_hung() {
            const std::string text = read_file(pids);
            for (size_t at = 0; at < text.size();) {
                size_t end = text.find('\n', at);
                if (end == std::string::npos) end = text.size();
                int pid = atoi(text.substr(at, end - at).c_str());
                if (pid > 0) kill(pid, SIGKILL);
                at = end + 1;
            }
        }
    } ender{run.outside("/tmp/hung-pids")};
    ASSERT_TRUE(run.wait_for_output("初始网络状态: 未连接\n", 30s)) << run.output();

    // busybox free's total and used after each data file, in MiB as the
    // pipeline the monitor replaced made them: KiB shifted down by ten.
    // (free -m rounds to the nearest MiB instead, and so differs by one on a
    // machine whose total is past the half.)
    std::vector<std::string> busybox;
    const std::string trigger = run.outside(kTriggerFile);
    std::vector<data_write> writes = watch_data_file(run.outside(kDataFile), 40, 80s, [&](int) {
        auto free = child_run({"busybox", "free"}, child_stderr::discard, 4096);
        unsigned long total = 0;
        unsigned long used = 0;
        if (free && free->output.find("Mem:") != std::string::npos) {
            sscanf(free->output.c_str() + free->output.find("Mem:"), "Mem: %lu %lu", &total, &used);
        }
        busybox.push_back(std::to_string(total >> 10) + "," + std::to_string(used >> 10));
    });
    ASSERT_EQ(writes.size(), 40u) << run.output();
    int64_t longest = 0;
    for (size_t i = 1; i < writes.size(); i++) {
        longest = std::max(longest, writes[i].at_ms - writes[i - 1].at_ms);
    }
    EXPECT_LT(longest, 1600) << "longest pause between two data files, ms";
    // The reset gave up after its deadline; then the notice came.
    EXPECT_TRUE(
        wait_until([&] { return read_file(trigger).find("系统告警") != std::string::npos; }, 10s));
    EXPECT_EQ(read_file(run.outside("/tmp/hung-pids")).empty(), false);

    std::string stream;
    for (const data_write& w : writes) stream += w.text;
    const std::vector<std::string> values =
        jq_lines("[.alerts.network, .smsCount, .memoryTotal, .memoryUsed]", stream);
    ASSERT_EQ(values.size(), writes.size()) << stream;
    EXPECT_EQ(values[29].substr(0, 5), "[1,0,") << "the alert in cycle 30";
    EXPECT_EQ(values.back().substr(0, 5), "[1,0,") << "no counts while the query hangs";
    // Memory moves between kestrun's reading and busybox's (other programs
    // run here): the totals agree every time, the used figures within a
    // little and at least once to the MiB.
    int same = 0;
    for (size_t i = 0; i < values.size(); i++) {
        unsigned long total = 0, used = 0, their_total = 0, their_used = 0;
        sscanf(values[i].c_str(), "[%*d,%*d,%lu,%lu]", &total, &used);
        sscanf(busybox[i].c_str(), "%lu,%lu", &their_total, &their_used);
        EXPECT_EQ(total, their_total) << "cycle " << i + 1;
        EXPECT_LE(used > their_used ? used - their_used : their_used - used, 64u)
            << "cycle " << i + 1 << ": " << values[i] << " against busybox " << busybox[i];
        if (used == their_used) same++;
    }
    EXPECT_GE(same, 1);
}
