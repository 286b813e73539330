// The shipped pellwick daemon end to end, as a black box: real 13-second
// passes, the simulated modem reached through the tom_modem stand-in, the
// real wget posting to the capture server on 127.0.0.1. Each run happens in
// a private mount namespace that behaves like a router: /etc is an overlay
// whose upper layer stands for the flash (kept from run to run, holding the
// test's /etc/config/pellwick), /tmp and /var are directories of the test
// that a power cut replaces with empty ones. Each scenario is a test of its
// own, so that ctest runs them side by side.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "capture_server.h"
#include "message_fixture.h"
#include "modem_sim.h"
#include "program_run.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kStart = 10s;
constexpr auto kPass = 40s;  // a 13-second pause, the pass itself and some slack
constexpr auto kOutage = 120s;

const char* const kLauncher = R"(
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1,workdir=$2" /etc || exit 90
mkdir -p /etc/config && cp "$3" /etc/config/pellwick || exit 91
mount --bind "$5" /var || exit 94
# The tree under test stays reachable when it lives under /tmp (a clone there).
IFS=:
for p in $KEEP_DIRS; do
  case $p in
  /tmp/*) { mkdir -p "$4${p#/tmp}" && mount --bind "$p" "$4${p#/tmp}"; } || exit 93 ;;
  esac
done
unset IFS
mount --rbind "$4" /tmp || exit 92
shift 5
exec "$@"
)";

const std::string kSender = "+8613912345678";
const std::string kShown = "13912345678";

// A router's storage: the flash under /etc, kept; /tmp and /var, emptied by
// a power cut.
class router {
  public:
    explicit router(const temp_dir& dir) : dir_(dir), flash_(dir.file("flash")) {
        mkdir(flash_.c_str(), 0755);
        power_cut();
    }
    // The next boot: /tmp and /var empty again.
    void power_cut() {
        boots_++;
        tmp_ = dir_.file("tmp-" + std::to_string(boots_));
        var_ = dir_.file("var-" + std::to_string(boots_));
        mkdir(tmp_.c_str(), 0755);
        mkdir(var_.c_str(), 0755);
    }
    const temp_dir& dir() const { return dir_; }
    const std::string& flash() const { return flash_; }
    const std::string& tmp() const { return tmp_; }
    const std::string& var() const { return var_; }
    std::string state_dir() const { return flash_ + "/pellwick"; }
    std::string state_file() const { return state_dir() + "/state.json"; }

  private:
    const temp_dir& dir_;
    std::string flash_;
    std::string tmp_;
    std::string var_;
    int boots_ = 0;
};

// The arguments that start pellwick on the router with config as
// /etc/config/pellwick; a second copy beside a running one gets a flash
// of its own (an overlay's upper layer serves one mount at a time).
std::vector<std::string> pellwick_argv(const router& r, const std::string& config,
                                       const std::vector<std::string>& args, bool own_flash) {
    static int runs = 0;
    const int run = runs++;
    std::string upper = r.flash();
    if (own_flash) {
        upper = r.dir().file("flash-of-run-" + std::to_string(run));
        mkdir(upper.c_str(), 0755);
    }
    std::string work = r.dir().file("overlay-work-" + std::to_string(run));
    mkdir(work.c_str(), 0755);
    std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private", "/bin/sh",
                                     "-c",      kLauncher, "launcher",      upper,     work,
                                     config,    r.tmp(),   r.var()};
    // PELLWICK_E2E_BINARY runs another build of pellwick through the same
    // scenarios (an older release, to compare it with), never in the suite.
    const char* binary = getenv("PELLWICK_E2E_BINARY");
    for (const std::string& a : target_command({binary != nullptr ? binary : PELLWICK_PATH})) {
        argv.push_back(a);
    }
    for (const std::string& a : args) argv.push_back(a);
    return argv;
}

// One pellwick process, killed and reaped on every path out of a test.
class pellwick_run {
  public:
    pellwick_run(const router& r, const std::string& config,
                 const std::vector<std::string>& args = {}, bool own_flash = false)
        : run_(pellwick_argv(r, config, args, own_flash),
               {{std::string("KEEP_DIRS=") + MT_KEEP_DIRS}, ""}) {}

    bool started() const { return run_.started(); }
    pid_t pid() const { return run_.pid(); }

    // Waits for text after what earlier waits matched; true when it came.
    bool next(const std::string& text, std::chrono::milliseconds timeout) {
        return run_.next(text, timeout);
    }
    // Waits for text anywhere in the output; true when it came.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout) {
        return run_.wait_for(text, timeout);
    }
    // Signals the process (0: none, it ends by itself) and returns its wait
    // status, -1 when it lingers.
    int stop(int signal) { return run_.stop(signal, 2s, 10s); }
    // The output so far, the time stamp lines left out.
    std::string output() const {
        static const std::regex debug(R"(\[DEBUG\] [^\n]*\n)");
        return std::regex_replace(run_.output(), debug, "");
    }

  private:
    program_run run_;
};

// The message texts the capture server decoded, in the order posted; only
// those it answered with status (0: all).
std::vector<std::string> posted(const capture_server& server, int status = 0) {
    std::vector<std::string> texts;
    for (const captured_request& r : server.requests()) {
        if (status != 0 && r.status != status) continue;
        auto it = r.fields.find("content");
        texts.push_back(it == r.fields.end() ? "<no content: " + r.body + ">" : it->second);
    }
    return texts;
}

size_t count_of(const std::vector<std::string>& texts, const std::string& text) {
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The tally's entries with their time stamps checked and replaced by "#N".
std::string tally_entries(const std::string& tally) {
    static const std::regex entry(
        R"(本次转发时间: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n已完成: (\d+)次短信转发\n转发内容:\n\n)");
    return std::regex_replace(tally, entry, "#$1\n");
}

// The whole-message layout with any stamp (the test's own `shown` is a sender).
std::string shown_as(const std::string& sender, const std::string& text, const std::string& time,
                     int index) {
    return shown(sender, text, time, index);
}

std::string pushplus_config(const capture_server& server, const modem_sim& sim,
                            const std::string& more = "") {
    return "config pellwick 'main'\n\toption enable '1'\n\toption push_type '0'\n"
           "\toption pushplus_token 'e2e-token'\n\toption pushplus_server '" +
           server.url() + "'\n\toption at_port '" + sim.port() + "'\n" + more;
}

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Moves the record's running-time clock on, as if pellwick had run that much
// longer before it was stopped: the seam for waits longer than a test.
void run_longer(const router& r, int64_t ms) {
    const std::string text = read_file(r.state_file());
    static const std::regex clock(R"("clock":(\d+))");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, clock)) << text;
    const int64_t moved = std::stoll(m[1].str()) + ms;
    write_file(r.state_file(), std::regex_replace(text, clock, "\"clock\":" + std::to_string(moved),
                                                  std::regex_constants::format_first_only));
}

// What each scenario starts from: a router, the simulated modem holding one
// message read before, the capture server and a PushPlus configuration.
struct scenario {
    explicit scenario(const capture_options& options = {})
        : path("PATH", path_first(MT_STANDINS_DIR)),
          box(dir),
          sim(modem_sim::start()),
          server(options),
          config(dir.file("pellwick")) {
        if (!ready()) return;
        write_file(config, pushplus_config(server, *sim));
        store("read before", 1, SIM_STAT_REC_READ);
    }
    bool ready() const { return sim && server.running(); }

    // Stores a message of that minute past noon (in parts when long).
    void store(const std::string& text, int minute, int stat = SIM_STAT_REC_UNREAD, int ref = 0) {
        for (const std::string& p : stored_pdus(kSender, text, minute, ref)) {
            EXPECT_GE(sim->store_next(p, stat), 0);
        }
    }
    // A start that is the first ever, through its first pass.
    std::unique_ptr<pellwick_run> first_start() {
        auto run = std::make_unique<pellwick_run>(box, config);
        EXPECT_TRUE(run->next("程序第一次运行，保存当前短信数据，不进行转发。\n", kPass))
            << run->output();
        return run;
    }

    temp_dir dir;
    env_scope path;
    router box;
    std::unique_ptr<modem_sim> sim;
    capture_server server;
    std::string config;
};

}  // namespace

TEST(PellwickE2e, ForwardsAcrossPassesRestartsAndRetries) {
    temp_dir dir;
    env_scope path("PATH", path_first(MT_STANDINS_DIR));
    router box(dir);
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    capture_options options;
    options.fail_file = dir.file("fail");
    capture_server server(options);
    ASSERT_TRUE(server.running());

    std::string config = dir.file("pellwick");
    write_file(config,
               "config pellwick 'main'\n"
               "\toption enable '1'\n"
               "\toption push_type '0'\n"
               "\toption pushplus_token 'e2e-token'\n"
               "\toption pushplus_server '" +
                   server.url() +
                   "'\n"
                   "\toption sms_title 'E2E 短信'\n"
                   "\toption at_port '" +
                   sim->port() +
                   "'\n"
                   "\toption push_retries '3'\n");
    const std::string sender = "+8613912345678";
    const std::string shown = "13912345678";
    auto cache_holds = [&](const std::string& text) {
        const std::string cache = box.tmp() + "/last_sms_data.txt";
        return wait_until(
            [&] {
                return access(cache.c_str(), F_OK) == 0 &&
                       read_file(cache).find(text) != std::string::npos;
            },
            kPass);
    };
    for (const std::string& p : stored_pdus(sender, "already there", 1)) {
        sim->store_next(p, SIM_STAT_REC_READ);
    }

    // First start ever: the storage, read already, is saved, nothing is sent.
    auto a = std::make_unique<pellwick_run>(box, config);
    ASSERT_TRUE(a->started());
    ASSERT_TRUE(a->next("状态目录: /etc/pellwick\n", kStart)) << a->output();
    EXPECT_EQ(a->output(),
              "正在读取配置文件: /etc/config/pellwick\n"
              "解析配置项: enable = 1\n解析配置项: push_type = 0\n"
              "解析配置项: pushplus_token = ******\n"
              "解析配置项: pushplus_server = " +
                  server.url() +
                  "\n"
                  "解析配置项: sms_title = E2E 短信\n"
                  "解析配置项: at_port = " +
                  sim->port() +
                  "\n"
                  "解析配置项: push_retries = 3\n"
                  "Enjoy! 已完成初始化并开启转发功能，重启后完成开机自启。\n"
                  "上次保存的最新短信时间戳: 0\n推送方式: PushPlus\n"
                  "使用串口: " +
                  sim->port() + " (模式: tom_modem)\n状态目录: /etc/pellwick\n");
    ASSERT_TRUE(a->next("程序第一次运行，保存当前短信数据，不进行转发。\n", kPass)) << a->output();
    ASSERT_TRUE(cache_holds("already there"));
    EXPECT_TRUE(server.requests().empty());
    // The state directory is made on the flash, for its owner alone.
    ASSERT_TRUE(wait_until([&] { return access(box.state_file().c_str(), F_OK) == 0; }, kPass));
    EXPECT_EQ(mode_of(box.state_dir()), 0700u);
    EXPECT_EQ(mode_of(box.state_file()), 0600u);

    // A second message: forwarded in the next pass, with notice and tally.
    for (const std::string& p : stored_pdus(sender, "second \"one\"", 2)) sim->store_next(p);
    ASSERT_TRUE(a->next("检测到新短信！\n", kPass)) << a->output();
    ASSERT_TRUE(a->next("PushPlus Response:\n{\"code\":200,\"msg\":\"ok\"}\n", kPass));
    const std::string second = forwarded_text(shown, "second \"one\"", 2, 1);
    ASSERT_EQ(posted(server), std::vector<std::string>{second});
    const captured_request first_post = server.requests()[0];
    EXPECT_EQ(first_post.path, "/send");
    EXPECT_EQ(first_post.fields.at("token"), "e2e-token");
    EXPECT_EQ(first_post.fields.at("title"), "E2E 短信");
    EXPECT_EQ(read_file(box.tmp() + "/notebell.file"),
              "来短信了，短信内容：发件人: 13912345678 内容: second \"one\" 时间: 2024-05-13 "
              "12:02:00 编号: 1\n6\n#81D3FF");
    ASSERT_TRUE(cache_holds("second"));
    ASSERT_TRUE(wait_until(
        [&] {
            return tally_entries(read_file(box.tmp() + "/pellwicksum.conf")) ==
                   "#1\n" + second + "\n\n";
        },
        kPass));

    // Three in one interval, oldest first.
    for (int minute : {3, 5, 4}) {
        for (const std::string& p : stored_pdus(sender, "m" + std::to_string(minute), minute)) {
            sim->store_next(p);
        }
    }
    ASSERT_TRUE(server.wait_for_requests(4, kPass));
    ASSERT_TRUE(a->next("检测到新短信！\n", kPass));
    ASSERT_TRUE(cache_holds("m4"));
    const std::vector<std::string> three = {forwarded_text(shown, "m3", 3, 2),
                                            forwarded_text(shown, "m4", 4, 4),
                                            forwarded_text(shown, "m5", 5, 3)};
    EXPECT_EQ(posted(server), (std::vector<std::string>{second, three[0], three[1], three[2]}));

    // A long message in three parts goes out once; the service fails it and
    // the next post of it as well.
    write_file(dir.file("fail"), "2");
    const std::string long_text = std::string(160, 'L') + std::string(160, 'o') + "ng end";
    std::vector<std::string> parts = stored_pdus(sender, long_text, 6, 77);
    ASSERT_EQ(parts.size(), 3u);
    for (const std::string& p : {parts[2], parts[0], parts[1]}) sim->store_next(p);  // 5, 6, 7
    ASSERT_TRUE(a->next("跳过长短信分片 (ref=77, part=2/3) - 已处理过\n", kPass)) << a->output();
    ASSERT_TRUE(a->next("跳过长短信分片 (ref=77, part=3/3) - 已处理过\n", kPass)) << a->output();
    ASSERT_TRUE(a->next("PushPlus请求失败\n推送失败，13秒后重试 (待发1条)。\n", kPass))
        << a->output();
    const std::string joined = forwarded_text(shown, long_text, 6, 6);
    ASSERT_TRUE(cache_holds(std::string(160, 'L') + std::string(95, 'o') + "\"}"));

    // A message deleted: the next pass reads the storage, the cache follows,
    // and then the waiting message is posted again, and fails again.
    ASSERT_TRUE(sim->remove(0));
    ASSERT_TRUE(a->next("短信存储数量变化: 上次=8, 当前=7，开始获取短信内容\n", kPass))
        << a->output();
    ASSERT_TRUE(a->next("短信数量变化但无新内容，更新缓存。\n", kPass)) << a->output();
    ASSERT_TRUE(
        a->next("重试推送 (第1次)...\nPushPlus请求失败\n推送失败，26秒后重试 (待发1条)。\n", kPass))
        << a->output();
    const std::string cache = box.tmp() + "/last_sms_data.txt";
    ASSERT_TRUE(
        wait_until([&] { return read_file(cache).find("already") == std::string::npos; }, kPass));
    EXPECT_EQ(posted(server),
              (std::vector<std::string>{second, three[0], three[1], three[2], joined, joined}));

    // Stopped; a message arrives meanwhile. The restart forwards it in its
    // first pass and posts the pending one, which now succeeds.
    EXPECT_EQ(a->stop(SIGTERM) & 0x7f, SIGTERM);
    a.reset();
    for (const std::string& p : stored_pdus(sender, "while down", 7)) sim->store_next(p);
    auto b = std::make_unique<pellwick_run>(box, config);
    ASSERT_TRUE(b->next(
        "上次保存的最新短信时间戳: " + std::to_string(kNoon + int64_t{6} * 60) + "\n", kStart))
        << b->output();
    ASSERT_TRUE(b->next("检测到新短信！\n", kPass)) << b->output();
    ASSERT_TRUE(server.wait_for_requests(8, kPass)) << b->output();
    ASSERT_TRUE(cache_holds("while down"));
    EXPECT_EQ(b->output().find("程序第一次运行"), std::string::npos) << b->output();
    const std::string while_down = forwarded_text(shown, "while down", 7, 0);
    EXPECT_EQ(posted(server), (std::vector<std::string>{second, three[0], three[1], three[2],
                                                        joined, joined, joined, while_down}));
    // Each message counts once in the tally, when it was delivered.
    ASSERT_TRUE(wait_until(
        [&] {
            return tally_entries(read_file(box.tmp() + "/pellwicksum.conf")) ==
                   "#1\n" + second + "\n\n#2\n" + three[0] + "\n\n#3\n" + three[1] + "\n\n#4\n" +
                       three[2] + "\n\n#1\n" + joined + "\n\n#2\n" + while_down + "\n\n";
        },
        kPass))
        << read_file(box.tmp() + "/pellwicksum.conf");

    // The ways a message used to be lost, in one interval: an empty text,
    // no sender, a late arrival, a second message in the same second as a
    // forwarded one, a stamp in another zone whose clock reads earlier, one
    // from the future, and enough besides for 25 at once.
    std::vector<std::string> batch;
    auto put = [&](const std::string& pdu) {
        int index = sim->store_next(pdu);
        EXPECT_GE(index, 0);
        return index;
    };
    batch.push_back(forwarded_text(shown, "", 20, put(pdu_at(sender, "", 12, 20))));
    batch.push_back(forwarded_text("未知", "who?", 21, put(pdu_at("86", "who?", 12, 21))));
    batch.push_back(
        shown_as(shown, "late", "2024-05-13 12:00:30", put(pdu_at(sender, "late", 12, 0, 30))));
    batch.push_back(
        forwarded_text(shown, "same second", 7, put(pdu_at(sender, "same second", 12, 7))));
    batch.push_back(shown_as("12025550123", "abroad", "2024-05-13 06:30:00",
                             put(pdu_at("+12025550123", "abroad", 6, 30, 0, 0))));
    batch.push_back(shown_as(shown, "future", "2030-05-13 12:00:00",
                             put(pdu_at(sender, "future", 12, 0, 0, 32, 2030))));
    for (int m = 30; m < 49; m++) {
        const std::string text = "b" + std::to_string(m);
        batch.push_back(forwarded_text(shown, text, m, put(pdu_at(sender, text, 12, m))));
    }
    ASSERT_EQ(batch.size(), 25u);
    const size_t before_batch = server.requests().size();
    ASSERT_TRUE(server.wait_for_requests(before_batch + 25, 2 * kPass)) << b->output();
    ASSERT_TRUE(b->next("本轮推送已达上限，其余短信留待下一轮。\n", kPass)) << b->output();

    // One deleted and one arrived between two passes: the count stays, and
    // a periodic listing finds it in the freed place.
    ASSERT_TRUE(sim->remove(1));
    const int freed = put(pdu_at(sender, "freed place", 12, 59));
    EXPECT_EQ(freed, 1);
    batch.push_back(forwarded_text(shown, "freed place", 59, freed));
    ASSERT_TRUE(server.wait_for_requests(before_batch + 26, 7 * kPass)) << b->output();
    std::vector<std::string> got = posted(server);
    std::vector<std::string> batch_got(got.begin() + static_cast<long>(before_batch), got.end());
    std::sort(batch_got.begin(), batch_got.end());
    std::vector<std::string> batch_sorted = batch;
    std::sort(batch_sorted.begin(), batch_sorted.end());
    EXPECT_EQ(batch_got, batch_sorted);

    // Killed outright: the lock file stays behind, yet the next start runs.
    EXPECT_EQ(b->stop(SIGKILL) & 0x7f, SIGKILL);
    b.reset();
    ASSERT_EQ(access((box.tmp() + "/pellwick.lock").c_str(), F_OK), 0);
    pellwick_run c(box, config);
    ASSERT_TRUE(c.next("使用串口: ", kStart)) << c.output();
    EXPECT_EQ(read_file(box.tmp() + "/pellwick.lock"), std::to_string(c.pid()));

    // A second copy is refused and leaves the running one's lock alone.
    {
        pellwick_run d(box, config, {}, true);
        ASSERT_TRUE(d.started());
        EXPECT_EQ(exit_code(d.stop(0)), 0);
        EXPECT_EQ(d.output(), "脚本已经在运行中。\n");
    }
    EXPECT_EQ(read_file(box.tmp() + "/pellwick.lock"), std::to_string(c.pid()));

    // The restart sends nothing again; the next message goes out once.
    const size_t before_kill = server.requests().size();
    const int last = put(pdu_at(sender, "after the kill", 13, 0));
    ASSERT_TRUE(server.wait_for_requests(before_kill + 1, 2 * kPass)) << c.output();
    got = posted(server);
    EXPECT_EQ(got.size(), before_kill + 1) << c.output();
    EXPECT_EQ(got.back(), shown_as(shown, "after the kill", "2024-05-13 13:00:00", last));

    // The test push, beside the running daemon.
    {
        pellwick_run t(box, config, {"--test"}, true);
        ASSERT_TRUE(t.started());
        EXPECT_EQ(exit_code(t.stop(0)), 0) << t.output();
        EXPECT_NE(
            t.output().find("PushPlus Response:\n{\"code\":200,\"msg\":\"ok\"}\n测试推送成功。\n"),
            std::string::npos)
            << t.output();
    }
    {
        pellwick_run h(box, config, {"-h"}, true);
        ASSERT_TRUE(h.started());
        EXPECT_EQ(exit_code(h.stop(0)), 0);
        EXPECT_NE(h.output().find("--test"), std::string::npos) << h.output();
    }
    ASSERT_EQ(server.requests().size(), before_kill + 2);
    EXPECT_NE(posted(server).back().find("测试"), std::string::npos);
    EXPECT_EQ(read_file(box.tmp() + "/pellwick.lock"), std::to_string(c.pid()));
    EXPECT_EQ(c.stop(SIGTERM) & 0x7f, SIGTERM);
}

// A service that answers 200 with a refusal in its JSON has not delivered:
// the message waits and is posted again in the next pass.
TEST(PellwickE2e, ARefusedFirstPushIsPostedAgain) {
    scenario s;
    ASSERT_TRUE(s.ready());
    write_file(s.config, pushplus_config(s.server, *s.sim, "\toption push_retries '1'\n"));
    auto run = s.first_start();
    s.server.answer_next({{200, R"({"code":500,"msg":"系统异常，请稍后再试","data":null})"}});
    s.store("refused once", 2);
    ASSERT_TRUE(
        run->next("检测到新短信！\nPushPlus请求失败\n系统异常，请稍后再试 (code=500)\n"
                  "推送失败，13秒后重试 (待发1条)。\n",
                  kPass))
        << run->output();
    ASSERT_TRUE(
        run->next("重试推送 (第1次)...\nPushPlus Response:\n{\"code\":200,\"msg\":\"ok\"}\n"
                  "重试推送成功。\n",
                  kPass))
        << run->output();
    const std::string text = forwarded_text(kShown, "refused once", 2, 1);
    EXPECT_EQ(posted(s.server), (std::vector<std::string>{text, text}));
    for (const captured_request& r : s.server.requests()) EXPECT_EQ(r.status, 200);
    EXPECT_EQ(run->stop(SIGTERM) & 0x7f, SIGTERM);
}

// The sample configuration through an uplink outage of two minutes that a
// power cut interrupts: the message waiting then and the one that arrives
// while the router boots are both delivered, once each, when the service is
// back; the storage is not sent again after the reboot.
TEST(PellwickE2e, AnOutageAcrossAPowerCut) {
    temp_dir fails;
    capture_options options;
    options.fail_file = fails.file("fail");
    scenario s(options);
    ASSERT_TRUE(s.ready());
    std::string sample = read_file(MT_SAMPLE_CONFIG);
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"option enabled '0'", "option enabled '1'"},
             // The sample names no token: uci drops empty values on commit.
             {"option push_type '0'", "option push_type '0'\n\toption pushplus_token 'e2e-token'"},
             {"option pushplus_server 'http://www.pushplus.plus'",
              "option pushplus_server '" + s.server.url() + "'"},
             {"option at_port 'qmodem'", "option at_port '" + s.sim->port() + "'"}}) {
        ASSERT_NE(sample.find(from), std::string::npos) << from;
        sample.replace(sample.find(from), from.size(), to);
    }
    write_file(s.config, sample);

    auto a = s.first_start();
    // The uplink goes down; a bank code arrives.
    write_file(options.fail_file, "100000");
    const auto outage = std::chrono::steady_clock::now();
    s.store("code 1111", 2);
    ASSERT_TRUE(a->next("推送失败，13秒后重试 (待发1条)。\n", kPass)) << a->output();
    ASSERT_TRUE(a->next("推送失败，26秒后重试 (待发1条)。\n", kPass)) << a->output();
    // The power goes; another code arrives while the router boots.
    EXPECT_EQ(a->stop(SIGKILL) & 0x7f, SIGKILL);
    a.reset();
    s.box.power_cut();
    s.store("code 2222", 3);
    pellwick_run b(s.box, s.config);
    ASSERT_TRUE(b.next("检测到新短信！\n", kPass)) << b.output();
    ASSERT_TRUE(b.next("推送失败，13秒后重试 (待发2条)。\n", kPass)) << b.output();
    // The uplink is back two minutes after it went down: the outage is the
    // scenario itself, so its length is slept, not waited for.
    std::this_thread::sleep_until(outage + kOutage);
    write_file(options.fail_file, "0");
    // Within the longest pause and a pass or two.
    ASSERT_TRUE(wait_until([&] { return posted(s.server, 200).size() >= 2; }, 120s + 2 * kPass))
        << b.output();
    EXPECT_EQ(posted(s.server, 200),
              (std::vector<std::string>{forwarded_text(kShown, "code 1111", 2, 1),
                                        forwarded_text(kShown, "code 2222", 3, 2)}));
    // Posted while down at the growing pauses, not every pass.
    const size_t failed = s.server.requests().size() - 2;
    EXPECT_GE(failed, 5u) << b.output();
    EXPECT_LE(failed, 10u) << b.output();
    EXPECT_EQ(count_of(posted(s.server), forwarded_text(kShown, "read before", 1, 0)), 0u);
    EXPECT_EQ(b.output().find("程序第一次运行"), std::string::npos) << b.output();
    // Nothing is owed any more: the record holds neither text.
    ASSERT_TRUE(wait_until(
        [&] { return read_file(s.box.state_file()).find("code 2222") == std::string::npos; },
        kPass));
    EXPECT_EQ(read_file(s.box.state_file()).find("code 1111"), std::string::npos);
    EXPECT_EQ(b.stop(SIGTERM) & 0x7f, SIGTERM);
}

// A kill while the service holds the post open: that message is posted
// again after the restart, nothing else is.
TEST(PellwickE2e, AKillDuringAPostSendsThatMessageAtMostTwice) {
    temp_dir holds;
    capture_options options;
    options.hold_file = holds.file("hold");
    scenario s(options);
    ASSERT_TRUE(s.ready());
    auto a = s.first_start();
    write_file(options.hold_file, "");
    s.store("in flight", 2);
    ASSERT_TRUE(s.server.wait_for_requests(1, kPass)) << a->output();
    EXPECT_EQ(a->stop(SIGKILL) & 0x7f, SIGKILL);
    a.reset();
    unlink(options.hold_file.c_str());
    s.store("while down", 3);

    pellwick_run b(s.box, s.config);
    ASSERT_TRUE(b.next("PushPlus Response:", kPass)) << b.output();
    ASSERT_TRUE(b.next("PushPlus Response:", kPass)) << b.output();
    // Another pass: nothing more.
    EXPECT_FALSE(s.server.wait_for_requests(s.server.requests().size() + 1, kPass));
    const std::vector<std::string> all = posted(s.server);
    EXPECT_EQ(count_of(all, forwarded_text(kShown, "in flight", 2, 1)), 2u);
    EXPECT_EQ(count_of(all, forwarded_text(kShown, "while down", 3, 2)), 1u);
    EXPECT_EQ(all.size(), 3u);
    EXPECT_EQ(b.stop(SIGTERM) & 0x7f, SIGTERM);
}

// A token the service does not know: the messages wait, parked, with the
// setting named at the refusal and not again each pass; the corrected
// token at the next start posts every one of them.
TEST(PellwickE2e, ARefusedTokenHoldsMessagesUntilItIsCorrected) {
    scenario s;
    ASSERT_TRUE(s.ready());
    auto a = s.first_start();
    s.server.answer_next({{200, R"({"code":903,"msg":"无效的用户令牌","data":null})"}});
    s.store("first", 2);
    ASSERT_TRUE(a->next("PushPlus请求失败\n无效的用户令牌 (code=903)\n", kPass)) << a->output();
    ASSERT_TRUE(
        a->next("推送已暂停：1条短信留在待发队列，改正设置 pushplus_token 后重启 pellwick "
                "即重新推送。\n",
                kPass))
        << a->output();
    s.store("second", 3);
    ASSERT_TRUE(a->next("检测到新短信！\n", kPass)) << a->output();
    EXPECT_FALSE(s.server.wait_for_requests(2, kPass)) << "nothing posted while parked";
    EXPECT_EQ(a->stop(SIGTERM) & 0x7f, SIGTERM);
    // The setting is named at the refusal only (and in the masked option line).
    EXPECT_EQ(occurrences(a->output(), "pushplus_token"), 3u) << a->output();
    a.reset();

    write_file(s.config,
               pushplus_config(s.server, *s.sim, "\toption pushplus_token 'corrected'\n"));
    pellwick_run b(s.box, s.config);
    ASSERT_TRUE(b.next("推送设置已更改：重新推送暂停的2条短信。\n", kStart)) << b.output();
    ASSERT_TRUE(s.server.wait_for_requests(3, kPass)) << b.output();
    const std::vector<captured_request> requests = s.server.requests();
    EXPECT_EQ(posted(s.server), (std::vector<std::string>{forwarded_text(kShown, "first", 2, 1),
                                                          forwarded_text(kShown, "first", 2, 1),
                                                          forwarded_text(kShown, "second", 3, 2)}));
    EXPECT_EQ(requests[1].fields.at("token"), "corrected");
    EXPECT_EQ(requests[2].fields.at("token"), "corrected");
    EXPECT_EQ(b.stop(SIGTERM) & 0x7f, SIGTERM);
}

// A sender's new long message with the reference of an old one still
// stored: the new text goes out, once; the old one not again.
TEST(PellwickE2e, AReferenceUsedAgainIsANewMessage) {
    scenario s;
    ASSERT_TRUE(s.ready());
    s.store("old: " + std::string(200, 'o'), 2, SIM_STAT_REC_READ, 77);
    auto run = s.first_start();
    const std::string new_text = "new: " + std::string(200, 'n');
    sms_deliver m;
    m.sender = kSender;
    m.text = new_text;
    m.time.hour = 15;
    m.concat.ref = 77;
    for (const std::string& p : build_deliver_parts(m).value_or(std::vector<std::string>{})) {
        s.sim->store_next(p);
    }
    ASSERT_TRUE(s.server.wait_for_requests(1, kPass)) << run->output();
    EXPECT_FALSE(s.server.wait_for_requests(2, kPass));
    EXPECT_EQ(posted(s.server),
              std::vector<std::string>{shown_as(kShown, new_text, "2024-05-13 15:34:50", 3)});
    EXPECT_EQ(run->stop(SIGTERM) & 0x7f, SIGTERM);
}

// A second part a pass after the first: one whole message. A part that
// never comes: after ten minutes the message goes with a mark where it
// belongs, and when it comes after all, it goes alone, labelled. The ten
// minutes are the record's running time, moved on while pellwick is down.
TEST(PellwickE2e, PartsThatComeLateOrNever) {
    scenario s;
    ASSERT_TRUE(s.ready());
    auto a = s.first_start();
    const std::string two = std::string(150, 'a') + std::string(50, 'b');
    std::vector<std::string> parts = stored_pdus(kSender, two, 2, 11);
    ASSERT_EQ(parts.size(), 2u);
    s.sim->store_next(parts[0]);
    ASSERT_TRUE(a->next("长短信分段未到齐 (ref=11, 已到1/2段)，等待其余分段。\n", kPass))
        << a->output();
    s.sim->store_next(parts[1]);
    ASSERT_TRUE(a->next("长短信分段已到齐 (ref=11, 共2段)。\n", kPass)) << a->output();
    ASSERT_TRUE(s.server.wait_for_requests(1, kPass));
    EXPECT_EQ(posted(s.server), std::vector<std::string>{forwarded_text(kShown, two, 2, 1)});

    const std::string three = std::string(153, 'x') + std::string(153, 'y') + "zzz";
    parts = stored_pdus(kSender, three, 3, 12);
    ASSERT_EQ(parts.size(), 3u);
    s.sim->store_next(parts[0]);
    s.sim->store_next(parts[2]);
    ASSERT_TRUE(a->next("长短信分段未到齐 (ref=12, 已到2/3段)，等待其余分段。\n", kPass))
        << a->output();
    // Killed once the record holds the parts (it is written just after the line).
    ASSERT_TRUE(wait_until(
        [&] { return read_file(s.box.state_file()).find("\"ref\":12") != std::string::npos; },
        kPass));
    EXPECT_EQ(a->stop(SIGKILL) & 0x7f, SIGKILL);
    a.reset();
    run_longer(s.box, int64_t{10} * 60 * 1000);

    pellwick_run b(s.box, s.config);
    ASSERT_TRUE(b.next("长短信等待分段超时 (ref=12, 已到2/3段)，标明缺失的分段后转发。\n", kPass))
        << b.output();
    ASSERT_TRUE(s.server.wait_for_requests(2, kPass));
    EXPECT_EQ(posted(s.server).back(),
              forwarded_text(kShown, std::string(153, 'x') + "[缺第2/3段]zzz", 3, 3));
    s.sim->store_next(parts[1]);
    ASSERT_TRUE(b.next("收到长短信迟到的分段 (ref=12, part=2/3)，单独转发。\n", kPass))
        << b.output();
    ASSERT_TRUE(s.server.wait_for_requests(3, kPass));
    EXPECT_EQ(posted(s.server).back(), "发件人: " + kShown + "\n内容: [补第2/3段]" +
                                           std::string(153, 'y') +
                                           "\n时间: 2024-05-13 12:03:00\n编号: 5 (长短信 2/3)");
    EXPECT_FALSE(s.server.wait_for_requests(4, kPass));
    EXPECT_EQ(b.stop(SIGTERM) & 0x7f, SIGTERM);
}

// A SIM not ready after a modem reset answers a count of 0 and an empty
// list once: nothing is forgotten, so nothing is sent again when the
// storage shows up; a new message still goes once.
TEST(PellwickE2e, OneEmptyListingForgetsNothing) {
    scenario s;
    ASSERT_TRUE(s.ready());
    s.store("m2", 2, SIM_STAT_REC_READ);
    s.store("m3", 3, SIM_STAT_REC_READ);
    s.store("new before", 4);
    auto run = s.first_start();
    ASSERT_TRUE(s.server.wait_for_requests(1, kPass));

    s.sim->set_reply("AT+CPMS?", "\r\n+CPMS: \"SM\",0,50,\"SM\",0,50,\"SM\",0,50\r\n\r\nOK\r\n");
    s.sim->set_reply("AT+CMGL", "\r\nOK\r\n");
    ASSERT_TRUE(run->next("短信存储数量变化: 上次=4, 当前=0，开始获取短信内容\n", kPass))
        << run->output();
    ASSERT_TRUE(run->next("短信数量变化但无新内容，更新缓存。\n", kPass)) << run->output();
    s.sim->reset_faults();
    ASSERT_TRUE(run->next("短信存储数量变化: 上次=0, 当前=4，开始获取短信内容\n", kPass))
        << run->output();
    ASSERT_TRUE(run->next("短信数量变化但无新内容，更新缓存。\n", kPass)) << run->output();
    s.store("after the reset", 5);
    ASSERT_TRUE(s.server.wait_for_requests(2, kPass)) << run->output();
    EXPECT_FALSE(s.server.wait_for_requests(3, kPass));
    EXPECT_EQ(posted(s.server),
              (std::vector<std::string>{forwarded_text(kShown, "new before", 4, 3),
                                        forwarded_text(kShown, "after the reset", 5, 4)}));
    EXPECT_EQ(run->stop(SIGTERM) & 0x7f, SIGTERM);
}

// The first start ever: what the modem lists as read is kept unsent, what
// it lists as received unread (a long message with one unread part among
// them) is forwarded; a restart sends nothing, and writes nothing to the
// flash while nothing happens.
TEST(PellwickE2e, TheFirstStartForwardsOnlyWhatIsUnread) {
    scenario s;
    ASSERT_TRUE(s.ready());
    s.store("unread one", 2);
    const std::string long_text = std::string(160, 'p') + "q";
    std::vector<std::string> parts = stored_pdus(kSender, long_text, 3, 9);
    ASSERT_EQ(parts.size(), 2u);
    s.sim->store_next(parts[0], SIM_STAT_REC_READ);
    s.sim->store_next(parts[1]);
    s.store("read two", 4, SIM_STAT_REC_READ);

    auto a = std::make_unique<pellwick_run>(s.box, s.config);
    ASSERT_TRUE(a->next("程序第一次运行，保存当前短信数据，不进行转发。\n", kPass)) << a->output();
    ASSERT_TRUE(a->next("检测到新短信！\n", kPass)) << a->output();
    ASSERT_TRUE(s.server.wait_for_requests(2, kPass));
    EXPECT_EQ(posted(s.server),
              (std::vector<std::string>{forwarded_text(kShown, "unread one", 2, 1),
                                        forwarded_text(kShown, long_text, 3, 2)}));
    // The state directory is made on the flash, for its owner alone.
    EXPECT_EQ(mode_of(s.box.state_dir()), 0700u);
    EXPECT_EQ(mode_of(s.box.state_file()), 0600u);
    // Stopped once both deliveries are written (a stop between a post and
    // its record would post that one again, as it should).
    ASSERT_TRUE(wait_until(
        [&] { return read_file(s.box.state_file()).find("\"outbox\":[]") != std::string::npos; },
        kPass));
    EXPECT_EQ(a->stop(SIGTERM) & 0x7f, SIGTERM);
    a.reset();

    struct stat before {};
    ASSERT_EQ(stat(s.box.state_file().c_str(), &before), 0);
    pellwick_run b(s.box, s.config);
    // Passes enough for a periodic listing among them.
    EXPECT_FALSE(s.server.wait_for_requests(3, 80s)) << b.output();
    struct stat after {};
    ASSERT_EQ(stat(s.box.state_file().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the record was not written again";
    EXPECT_EQ(after.st_mtime, before.st_mtime);
    EXPECT_EQ(b.stop(SIGTERM) & 0x7f, SIGTERM);
}

// The modem's and SIM's troubles as the owner hears of them, one walk
// through all of them: the SIM taken out and the storage filled (told at
// once), the SIM back, the registration lost and then the modem unplugged
// (each told only once it has lasted; the minutes are the record's running
// time, moved on across a restart, which repeats nothing), the modem back,
// the storage emptied, the network back. Each change is told once, by log
// line and by a push to the target that asks.
TEST(PellwickE2e, HealthNoticesFromTheModem) {
    scenario s;
    ASSERT_TRUE(s.ready());
    const std::string link = s.box.tmp() + "/modem";
    ASSERT_TRUE(s.sim->link_port(link));
    write_file(s.config,
               "config pellwick 'main'\n\toption at_port '/tmp/modem'\n"
               "config target 'owner'\n\toption type 'pushplus'\n"
               "\toption pushplus_token 'e2e-token'\n\toption pushplus_server '" +
                   s.server.url() + "'\n\toption notify_health '1'\n");
    const std::string port = "调制解调器端口 /tmp/modem ";
    const std::vector<std::string> notices = {
        "SIM卡未插入或已锁定，无法接收短信。",
        "短信存储已用 1/1，新短信可能无法接收。",
        "SIM卡已恢复就绪。",
        port + "已消失超过5分钟，无法接收短信。",
        port + "已恢复。",
        "已超过10分钟未注册到移动网络，无法接收短信。",
        "短信存储已有空间 (已用 1/50)。",
        "已重新注册到移动网络。",
    };
    std::string before;  // the output of the run before the restart
    std::unique_ptr<pellwick_run> run;
    auto told = [&](size_t n) { return run->wait_for("状态提醒: " + notices[n] + "\n", kPass); };
    // A pass has begun to count the trouble: the record holds its start.
    auto counting = [&](const std::string& name) {
        const std::regex since("\"name\":\"" + name + "\",\"since\":[0-9]");
        return wait_until([&] { return std::regex_search(read_file(s.box.state_file()), since); },
                          kPass);
    };

    run = s.first_start();
    s.sim->set_sim_card(sim_card::absent);
    s.sim->set_capacity(1);
    ASSERT_TRUE(told(0)) << run->output();
    ASSERT_TRUE(told(1)) << run->output();
    s.sim->set_sim_card(sim_card::ready);
    ASSERT_TRUE(told(2)) << run->output();
    s.sim->set_registration_lost(2);
    ASSERT_TRUE(counting("registration")) << run->output();
    s.sim->set_unplugged(true);
    ASSERT_TRUE(counting("port")) << run->output();
    EXPECT_EQ(run->stop(SIGTERM) & 0x7f, SIGTERM);
    before = run->output();
    run_longer(s.box, int64_t{10} * 60 * 1000);

    run = std::make_unique<pellwick_run>(s.box, s.config);
    ASSERT_TRUE(told(3)) << run->output();
    s.sim->set_unplugged(false);
    ASSERT_TRUE(told(4)) << run->output();
    ASSERT_TRUE(told(5)) << run->output();
    s.sim->set_capacity(SIM_DEFAULT_CAPACITY);
    s.sim->set_registration_lost(-1);
    ASSERT_TRUE(told(6)) << run->output();
    ASSERT_TRUE(told(7)) << run->output();
    // A pass more: nothing new.
    ASSERT_TRUE(s.server.wait_for_requests(notices.size(), kPass));
    EXPECT_FALSE(s.server.wait_for_requests(notices.size() + 1, kPass));
    EXPECT_EQ(run->stop(SIGTERM) & 0x7f, SIGTERM);

    const std::string all = before + run->output();
    const std::vector<std::string> texts = posted(s.server);
    for (const std::string& n : notices) {
        EXPECT_EQ(occurrences(all, "状态提醒: " + n + "\n"), 1u) << n << "\n" << all;
        EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                                [&](const std::string& t) {
                                    return t.rfind("发件人: pellwick\n内容: " + n + "\n时间: ",
                                                   0) == 0;
                                }),
                  1)
            << n;
    }
    EXPECT_EQ(occurrences(all, "状态提醒: "), notices.size()) << all;
}

// Two targets, one of them down: the other has each message at once, the
// down one once it is back, and each has it exactly once.
TEST(PellwickE2e, OneTargetDownHoldsBackOnlyItself) {
    scenario s;
    ASSERT_TRUE(s.ready());
    capture_options down;
    down.fail_file = s.dir.file("family-down");
    write_file(down.fail_file, "1000");
    capture_server family(down);
    ASSERT_TRUE(family.running());
    write_file(s.config, pushplus_config(s.server, *s.sim) +
                             "config target 'family'\n\toption type 'pushplus'\n"
                             "\toption pushplus_server '" +
                             family.url() + "'\n");
    auto run = s.first_start();
    s.store("first", 2);
    ASSERT_TRUE(s.server.wait_for_requests(1, kPass)) << run->output();
    ASSERT_TRUE(family.wait_for_requests(1, kPass)) << run->output();
    s.store("second", 3);
    ASSERT_TRUE(s.server.wait_for_requests(2, kPass)) << run->output();
    const std::vector<std::string> both = {forwarded_text(kShown, "first", 2, 1),
                                           forwarded_text(kShown, "second", 3, 2)};
    EXPECT_EQ(posted(s.server), both);
    EXPECT_TRUE(posted(family, 200).empty());

    // Back: both, each once, in whatever order its retries take them.
    write_file(down.fail_file, "0");
    auto delivered = [&] {
        std::vector<std::string> texts = posted(family, 200);
        std::sort(texts.begin(), texts.end());
        return texts;
    };
    ASSERT_TRUE(wait_until([&] { return delivered().size() >= 2; }, kOutage)) << run->output();
    EXPECT_EQ(delivered(), both);
    EXPECT_FALSE(s.server.wait_for_requests(3, kPass)) << "nothing twice: " << run->output();
    EXPECT_EQ(delivered(), both);
    EXPECT_EQ(run->stop(SIGTERM) & 0x7f, SIGTERM);
}

// A configuration of the releases before targets, through messages, a
// failed post and its retry: the log and the pushes exactly as they were.
TEST(PellwickE2e, AnOldConfigurationRunsAsBefore) {
    scenario s;
    ASSERT_TRUE(s.ready());
    auto run = s.first_start();
    s.store("first", 2);
    ASSERT_TRUE(s.server.wait_for_requests(1, kPass)) << run->output();
    s.server.answer_next({{500, "busy"}});
    s.store("second", 3);
    ASSERT_TRUE(run->next("重试推送成功。\n", kOutage)) << run->output();
    EXPECT_EQ(run->stop(SIGTERM) & 0x7f, SIGTERM);
    EXPECT_EQ(posted(s.server, 200), (std::vector<std::string>{
                                         forwarded_text(kShown, "first", 2, 1),
                                         forwarded_text(kShown, "second", 3, 2),
                                     }));
    std::string log = run->output();
    const std::string url = s.server.url();
    for (size_t at = log.find(url); at != std::string::npos; at = log.find(url, at)) {
        log.replace(at, url.size(), "URL");
    }
    for (size_t at = log.find(s.sim->port()); at != std::string::npos;
         at = log.find(s.sim->port(), at)) {
        log.replace(at, s.sim->port().size(), "PORT");
    }
    EXPECT_EQ(log,
              "正在读取配置文件: /etc/config/pellwick\n"
              "解析配置项: enable = 1\n解析配置项: push_type = 0\n"
              "解析配置项: pushplus_token = ******\n解析配置项: pushplus_server = URL\n"
              "解析配置项: at_port = PORT\n"
              "Enjoy! 已完成初始化并开启转发功能，重启后完成开机自启。\n"
              "上次保存的最新短信时间戳: 0\n推送方式: PushPlus\n"
              "使用串口: PORT (模式: tom_modem)\n状态目录: /etc/pellwick\n"
              "短信存储数量变化: 上次=0, 当前=1，开始获取短信内容\n"
              "程序第一次运行，保存当前短信数据，不进行转发。\n"
              "短信存储数量变化: 上次=1, 当前=2，开始获取短信内容\n"
              "检测到新短信！\nPushPlus Response:\n{\"code\":200,\"msg\":\"ok\"}\n"
              "短信存储数量变化: 上次=2, 当前=3，开始获取短信内容\n"
              "检测到新短信！\nPushPlus请求失败\n推送失败，13秒后重试 (待发1条)。\n"
              "重试推送 (第1次)...\nPushPlus Response:\n{\"code\":200,\"msg\":\"ok\"}\n"
              "重试推送成功。\n");
}
