// The shipped pellwick daemon end to end, as a black box: real 13-second
// passes, the simulated modem reached through the tom_modem stand-in, the
// real wget posting to the capture server on 127.0.0.1. Each run happens in
// a private mount namespace whose /etc is an overlay holding the test's
// /etc/config/pellwick and whose /tmp is a directory of the test, kept
// across the runs so that restarts find what the last run left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <string>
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

const char* const kLauncher = R"(
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1,workdir=$2" /etc || exit 90
mkdir -p /etc/config && cp "$3" /etc/config/pellwick || exit 91
# The tree under test stays reachable when it lives under /tmp (a clone there).
IFS=:
for p in $KEEP_DIRS; do
  case $p in
  /tmp/*) { mkdir -p "$4${p#/tmp}" && mount --bind "$p" "$4${p#/tmp}"; } || exit 93 ;;
  esac
done
unset IFS
mount --rbind "$4" /tmp || exit 92
shift 4
exec "$@"
)";

// How pellwick itself is started: through the emulator in a cross build.
std::vector<std::string> pellwick_command() {
    return target_command({PELLWICK_PATH});
}

// The arguments that start pellwick in its namespace: /etc an overlay
// holding config as /etc/config/pellwick, tmp over /tmp.
std::vector<std::string> pellwick_argv(const temp_dir& dir, const std::string& config,
                                       const std::string& tmp,
                                       const std::vector<std::string>& args) {
    static int runs = 0;
    std::string upper = dir.file("etc-upper-" + std::to_string(runs));
    std::string work = dir.file("etc-work-" + std::to_string(runs++));
    mkdir(upper.c_str(), 0755);
    mkdir(work.c_str(), 0755);
    std::vector<std::string> argv = {"unshare", "--mount", "--propagation", "private",
                                     "/bin/sh", "-c",      kLauncher,       "launcher",
                                     upper,     work,      config,          tmp};
    for (const std::string& a : pellwick_command()) argv.push_back(a);
    for (const std::string& a : args) argv.push_back(a);
    return argv;
}

// One pellwick process, killed and reaped on every path out of a test.
class pellwick_run {
  public:
    pellwick_run(const temp_dir& dir, const std::string& config, const std::string& tmp,
                 const std::vector<std::string>& args = {})
        : run_(pellwick_argv(dir, config, tmp, args),
               {{std::string("KEEP_DIRS=") + MT_KEEP_DIRS}, ""}) {}

    bool started() const { return run_.started(); }
    pid_t pid() const { return run_.pid(); }

    // Waits for text after what earlier waits matched; true when it came.
    bool next(const std::string& text, std::chrono::milliseconds timeout) {
        return run_.next(text, timeout);
    }
    // Signals the process (0: none, it ends by itself) and returns its wait
    // status, -1 when it lingers.
    int stop(int signal) { return run_.stop(signal, 2s, 10s); }
    // The output so far, the decoder's time stamp lines left out.
    std::string output() const {
        static const std::regex debug(R"(\[DEBUG\] [^\n]*\n)");
        return std::regex_replace(run_.output(), debug, "");
    }

  private:
    program_run run_;
};

// The message texts the capture server decoded, in the order posted.
std::vector<std::string> posted(const capture_server& server) {
    std::vector<std::string> texts;
    for (const captured_request& r : server.requests()) {
        auto it = r.fields.find("content");
        texts.push_back(it == r.fields.end() ? "<no content: " + r.body + ">" : it->second);
    }
    return texts;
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

}  // namespace

TEST(PellwickE2e, ForwardsAcrossPassesRestartsAndRetries) {
    temp_dir dir;
    env_scope path("PATH", path_first(MT_STANDINS_DIR));
    std::string tmp = dir.file("tmp");
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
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
    const std::string cache = tmp + "/last_sms_data.txt";
    const std::string notice = tmp + "/notebell.file";
    const std::string tally = tmp + "/pellwicksum.conf";
    auto cache_holds = [&](const std::string& text) {
        return wait_until(
            [&] {
                return access(cache.c_str(), F_OK) == 0 &&
                       read_file(cache).find(text) != std::string::npos;
            },
            kPass);
    };
    for (const std::string& p : stored_pdus(sender, "already there", 1)) sim->store_next(p);

    // First start after a boot: the storage is saved, nothing is sent.
    auto a = std::make_unique<pellwick_run>(dir, config, tmp);
    ASSERT_TRUE(a->started());
    ASSERT_TRUE(a->next("使用串口: " + sim->port() + " (模式: tom_modem)\n", kStart))
        << a->output();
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
                  sim->port() + " (模式: tom_modem)\n");
    ASSERT_TRUE(a->next("程序第一次运行，保存当前短信数据，不进行转发。\n", kPass)) << a->output();
    ASSERT_TRUE(cache_holds("already there"));
    EXPECT_TRUE(server.requests().empty());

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
    EXPECT_EQ(read_file(notice),
              "来短信了，短信内容：发件人: 13912345678 内容: second \"one\" 时间: 2024-05-13 "
              "12:02:00 编号: 1\n6\n#81D3FF");
    ASSERT_TRUE(cache_holds("second"));
    EXPECT_EQ(tally_entries(read_file(tally)), "#1\n" + second + "\n\n");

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
    ASSERT_TRUE(a->next("PushPlus请求失败\n推送失败，将在之后的轮次重试 (最多3次)。\n", kPass))
        << a->output();
    const std::string joined = forwarded_text(shown, long_text, 6, 5);
    ASSERT_TRUE(a->next("跳过长短信分片 (ref=77, part=1/3) - 已处理过\n", kPass)) << a->output();
    ASSERT_TRUE(a->next("跳过长短信分片 (ref=77, part=2/3) - 已处理过\n", kPass)) << a->output();
    ASSERT_TRUE(cache_holds(std::string(160, 'L') + std::string(95, 'o') + "\"}"));

    // A message deleted: the retry fails again first, then the cache follows.
    ASSERT_TRUE(sim->remove(0));
    ASSERT_TRUE(
        a->next("重试推送 (第1/3次)...\nPushPlus请求失败\n重试推送失败，剩余2次。\n", kPass));
    ASSERT_TRUE(a->next("短信存储数量变化: 上次=8, 当前=7，开始获取短信内容\n", kPass));
    ASSERT_TRUE(a->next("短信数量变化但无新内容，更新缓存。\n", kPass)) << a->output();
    ASSERT_TRUE(
        wait_until([&] { return read_file(cache).find("already") == std::string::npos; }, kPass));
    EXPECT_EQ(posted(server),
              (std::vector<std::string>{second, three[0], three[1], three[2], joined, joined}));

    // Stopped; a message arrives meanwhile. The restart forwards it in its
    // first pass and posts the pending retry, which now succeeds.
    EXPECT_EQ(a->stop(SIGTERM) & 0x7f, SIGTERM);
    a.reset();
    for (const std::string& p : stored_pdus(sender, "while down", 7)) sim->store_next(p);
    auto b = std::make_unique<pellwick_run>(dir, config, tmp);
    ASSERT_TRUE(b->next(
        "上次保存的最新短信时间戳: " + std::to_string(kNoon + int64_t{6} * 60) + "\n", kStart))
        << b->output();
    ASSERT_TRUE(
        b->next("重试推送 (第2/3次)...\nPushPlus Response:\n{\"code\":200,\"msg\":\"ok\"}\n"
                "重试推送成功。\n",
                kPass))
        << b->output();
    ASSERT_TRUE(b->next("检测到新短信！\n", kPass)) << b->output();
    ASSERT_TRUE(cache_holds("while down"));
    EXPECT_EQ(b->output().find("程序第一次运行"), std::string::npos) << b->output();
    const std::string while_down = forwarded_text(shown, "while down", 7, 0);
    EXPECT_EQ(posted(server), (std::vector<std::string>{second, three[0], three[1], three[2],
                                                        joined, joined, joined, while_down}));
    // Each message counts once in the tally, the retried one included.
    EXPECT_EQ(tally_entries(read_file(tally)),
              "#1\n" + second + "\n\n#2\n" + three[0] + "\n\n#3\n" + three[1] + "\n\n#4\n" +
                  three[2] + "\n\n#5\n" + joined + "\n\n#1\n" + while_down + "\n\n");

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
    ASSERT_TRUE(b->next("本轮推送已达上限，其余新短信留待下一轮。\n", kPass)) << b->output();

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
    ASSERT_EQ(access((tmp + "/pellwick.lock").c_str(), F_OK), 0);
    pellwick_run c(dir, config, tmp);
    ASSERT_TRUE(c.next("使用串口: ", kStart)) << c.output();
    EXPECT_EQ(read_file(tmp + "/pellwick.lock"), std::to_string(c.pid()));

    // A second copy is refused and leaves the running one's lock alone.
    {
        pellwick_run d(dir, config, tmp);
        ASSERT_TRUE(d.started());
        EXPECT_EQ(exit_code(d.stop(0)), 0);
        EXPECT_EQ(d.output(), "脚本已经在运行中。\n");
    }
    EXPECT_EQ(read_file(tmp + "/pellwick.lock"), std::to_string(c.pid()));

    // The restart sends nothing again; the next message goes out once.
    const size_t before_kill = server.requests().size();
    const int last = put(pdu_at(sender, "after the kill", 13, 0));
    ASSERT_TRUE(server.wait_for_requests(before_kill + 1, 2 * kPass)) << c.output();
    got = posted(server);
    EXPECT_EQ(got.size(), before_kill + 1) << c.output();
    EXPECT_EQ(got.back(), shown_as(shown, "after the kill", "2024-05-13 13:00:00", last));

    // The test push, beside the running daemon.
    {
        pellwick_run t(dir, config, tmp, {"--test"});
        ASSERT_TRUE(t.started());
        EXPECT_EQ(exit_code(t.stop(0)), 0) << t.output();
        EXPECT_NE(
            t.output().find("PushPlus Response:\n{\"code\":200,\"msg\":\"ok\"}\n测试推送成功。\n"),
            std::string::npos)
            << t.output();
    }
    {
        pellwick_run h(dir, config, tmp, {"-h"});
        ASSERT_TRUE(h.started());
        EXPECT_EQ(exit_code(h.stop(0)), 0);
        EXPECT_NE(h.output().find("--test"), std::string::npos) << h.output();
    }
    ASSERT_EQ(server.requests().size(), before_kill + 2);
    // The identities kept are those of the stored messages: the deleted
    // ones left with them.
    const std::string seen = read_file(tmp + "/last_sms_data.seen");
    EXPECT_EQ(static_cast<size_t>(std::count(seen.begin(), seen.end(), '\n')), sim->stored_count());
    EXPECT_NE(posted(server).back().find("测试"), std::string::npos);
    EXPECT_EQ(read_file(tmp + "/pellwick.lock"), std::to_string(c.pid()));
    EXPECT_EQ(c.stop(SIGTERM) & 0x7f, SIGTERM);
}

// A service that answers 200 with a refusal in its JSON has not delivered:
// the message goes to the retry queue and is posted again in the next pass.
TEST(PellwickE2e, ARefusedFirstPushIsPostedAgain) {
    temp_dir dir;
    env_scope path("PATH", path_first(MT_STANDINS_DIR));
    std::string tmp = dir.file("tmp");
    ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    capture_server server;
    ASSERT_TRUE(server.running());
    std::string config = dir.file("pellwick");
    write_file(config,
               "config pellwick 'main'\n\toption push_type '0'\n"
               "\toption pushplus_token 'e2e-token'\n\toption pushplus_server '" +
                   server.url() + "'\n\toption at_port '" + sim->port() +
                   "'\n\toption push_retries '1'\n");
    const std::string sender = "+8613912345678";
    for (const std::string& p : stored_pdus(sender, "already there", 1)) sim->store_next(p);

    pellwick_run run(dir, config, tmp);
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.next("程序第一次运行，保存当前短信数据，不进行转发。\n", kPass))
        << run.output();
    server.answer_next({{200, R"({"code":500,"msg":"系统异常，请稍后再试","data":null})"}});
    for (const std::string& p : stored_pdus(sender, "refused once", 2)) sim->store_next(p);
    ASSERT_TRUE(
        run.next("检测到新短信！\nPushPlus请求失败\n系统异常，请稍后再试 (code=500)\n"
                 "推送失败，将在之后的轮次重试 (最多1次)。\n",
                 kPass))
        << run.output();
    ASSERT_TRUE(
        run.next("重试推送 (第1/1次)...\nPushPlus Response:\n{\"code\":200,\"msg\":\"ok\"}\n"
                 "重试推送成功。\n",
                 kPass))
        << run.output();
    const std::string text = forwarded_text("13912345678", "refused once", 2, 1);
    EXPECT_EQ(posted(server), (std::vector<std::string>{text, text}));
    for (const captured_request& r : server.requests()) EXPECT_EQ(r.status, 200);
    EXPECT_EQ(run.stop(SIGTERM) & 0x7f, SIGTERM);
}
