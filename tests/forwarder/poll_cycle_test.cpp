// Passes of the polling cycle against the simulated modem, with the push
// replaced by a recorder and the 13-second pause by a counter: what is
// forwarded in which pass, the notice and tally files, the first-pass rules
// across restarts, and the failed passes that keep the state.
#include "poll_cycle.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "message_fixture.h"
#include "modem_sim.h"
#include "push_channels.h"
#include "sms_cache.h"
#include "test_support.h"

namespace {

// The log without the decoder's time stamp lines.
std::string messages_of(const std::string& log) {
    static const std::regex debug(R"(\[DEBUG\] [^\n]*\n)");
    return std::regex_replace(log, debug, "");
}

class cycle {
  public:
    cycle() : sim(modem_sim::start()) {
        state.port = sim ? sim->port() : "";
        state.mode = AT_MODE_DIRECT;
        state.cache_path = dir.file("cache");
        state.notice_path = dir.file("notice");
        state.tally_path = dir.file("tally");
        state.push = [this](const std::string& text) {
            pushed.push_back(text);
            if (failures == 0) return 0;
            failures--;
            return -1;
        };
        state.sleep = [this](long ms) {
            EXPECT_EQ(ms, POLL_INTERVAL_MS);
            pauses++;
        };
    }

    // Start values as start-up takes them from the cache file.
    void start() {
        bool found = access(state.cache_path.c_str(), F_OK) == 0;
        poll_state_start(state, sms_cache_load(state.cache_path.c_str()), found);
    }

    // Runs one pass; its log, without the decoder's lines.
    std::string pass() {
        pushed.clear();
        int before = pauses;
        testing::internal::CaptureStdout();
        poll_pass(state);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(pauses, before + 1) << "every pass ends with one pause";
        return messages_of(log);
    }

    void store(const std::vector<std::string>& parts) {
        ASSERT_FALSE(parts.empty());
        for (const std::string& p : parts) ASSERT_GE(sim->store_next(p), 0);
    }

    temp_dir dir;
    std::unique_ptr<modem_sim> sim;
    poll_state state;
    std::vector<std::string> pushed;
    int failures = 0;  // the next pushes that fail
    int pauses = 0;
};

const std::string kChange = "开始获取短信内容\n";

}  // namespace

TEST(PollCycle, ForwardsWhatIsNewPassByPass) {
    cycle c;
    ASSERT_TRUE(c.sim);
    c.start();  // no cache: the first processed pass only saves
    c.store(stored_pdus("+8613912345678", "already here", 1));
    EXPECT_EQ(c.pass(),
              "短信存储数量变化: 上次=0, 当前=1，开始获取短信内容\n"
              "程序第一次运行，保存当前短信数据，不进行转发。\n");
    EXPECT_TRUE(c.pushed.empty());
    EXPECT_EQ(read_file(c.state.cache_path),
              R"({"msg":[{"index":0,"sender":"13912345678","timestamp":)" +
                  std::to_string(kNoon + 60) + R"(,"content":"already here"}]})");
    EXPECT_EQ(c.pass(), "");  // nothing changed

    // Three in one interval: newest first; the notice keeps the last one sent.
    c.store(stored_pdus("+8613800000001", "one", 2));
    c.store(stored_pdus("+8613800000003", "three\nlines", 4));
    c.store(stored_pdus("+8613800000002", "two", 3));
    EXPECT_EQ(c.pass(), "短信存储数量变化: 上次=1, 当前=4，开始获取短信内容\n检测到新短信！\n");
    const std::vector<std::string> three = {forwarded_text("13800000003", "three\nlines", 4, 2),
                                            forwarded_text("13800000002", "two", 3, 3),
                                            forwarded_text("13800000001", "one", 2, 1)};
    EXPECT_EQ(c.pushed, three);
    EXPECT_EQ(read_file(c.state.notice_path),
              "来短信了，短信内容：发件人: 13800000001 内容: one 时间: 2024-05-13 12:02:00 编号: 1"
              "\n6\n#81D3FF");
    EXPECT_EQ(c.state.forward_count, 3);
    static const std::regex entry(
        R"(本次转发时间: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n已完成: (\d+)次短信转发\n转发内容:\n\n)");
    std::string tally = read_file(c.state.tally_path);
    EXPECT_EQ(std::regex_replace(tally, entry, "#$1\n"),
              "#1\n" + three[0] + "\n\n#2\n" + three[1] + "\n\n#3\n" + three[2] + "\n\n")
        << tally;

    // A long message in three parts goes out once, joined.
    const std::string long_text =
        std::string(150, 'a') + std::string(150, 'b') + std::string(100, 'c') + "end";
    std::vector<std::string> parts = stored_pdus("+8613912345678", long_text, 5, 42);
    ASSERT_EQ(parts.size(), 3u);
    c.store({parts[1], parts[2], parts[0]});  // indices 4, 5, 6
    std::string log = c.pass();
    EXPECT_NE(log.find("检测到新短信！\n"), std::string::npos) << log;
    EXPECT_EQ(c.pushed, std::vector<std::string>{forwarded_text("13912345678", long_text, 5, 4)});
    size_t first_skip = log.find("跳过长短信分片 (ref=42, part=");
    ASSERT_NE(first_skip, std::string::npos) << log;
    EXPECT_NE(log.find("跳过长短信分片 (ref=42, part=", first_skip + 1), std::string::npos) << log;
    EXPECT_EQ(c.state.forward_count, 4);

    // A message deleted: the cache follows, nothing is sent.
    ASSERT_TRUE(c.sim->remove(1));
    EXPECT_EQ(c.pass(),
              "短信存储数量变化: 上次=7, 当前=6，开始获取短信内容\n"
              "短信数量变化但无新内容，更新缓存。\n");
    EXPECT_TRUE(c.pushed.empty());

    // A service centre clock behind the newest seen: never forwarded.
    c.store(stored_pdus("+8613800000009", "late clock", 3));
    EXPECT_EQ(c.pass(),
              "短信存储数量变化: 上次=6, 当前=7，开始获取短信内容\n"
              "短信数量变化但无新内容，更新缓存。\n");
    EXPECT_TRUE(c.pushed.empty());

    // Two senders who picked the same reference: two messages.
    std::vector<std::string> mine = stored_pdus("+8613800000011", std::string(200, 'm'), 10, 7);
    std::vector<std::string> theirs = stored_pdus("+8613800000022", std::string(200, 't'), 11, 7);
    c.store({mine[0], theirs[0], mine[1], theirs[1]});
    log = c.pass();
    EXPECT_EQ(c.pushed, (std::vector<std::string>{
                            forwarded_text("13800000022", std::string(200, 't'), 11, 8),
                            forwarded_text("13800000011", std::string(200, 'm'), 10, 7)}))
        << log;

    // Twenty-five at once: the twenty newest go out.
    std::vector<std::string> expected;
    for (int m = 20; m < 45; m++)
        c.store(stored_pdus("+8613800000100", "n" + std::to_string(m), m));
    c.pass();
    ASSERT_EQ(c.pushed.size(), POLL_NEWEST_MAX);
    EXPECT_EQ(c.pushed.front().find("内容: n44\n"), c.pushed.front().find("内容: "));
    EXPECT_NE(c.pushed.back().find("内容: n25\n"), std::string::npos) << c.pushed.back();
}

TEST(PollCycle, ARestartForwardsTheNextMessage) {
    cycle c;
    ASSERT_TRUE(c.sim);
    // First start on an empty storage: the empty cache is written at once.
    c.start();
    EXPECT_EQ(c.pass(), "");
    EXPECT_EQ(read_file(c.state.cache_path), R"({"msg":[]})");

    // A restart, then a message: forwarded, not taken for a first pass.
    cycle restarted;
    ASSERT_TRUE(restarted.sim);
    write_file(restarted.state.cache_path, read_file(c.state.cache_path));
    restarted.start();
    restarted.store(stored_pdus("+8613912345678", "after restart", 1));
    EXPECT_EQ(restarted.pass(),
              "短信存储数量变化: 上次=0, 当前=1，开始获取短信内容\n检测到新短信！\n");
    EXPECT_EQ(restarted.pushed,
              std::vector<std::string>{forwarded_text("13912345678", "after restart", 1, 0)});

    // A restart with a cache of the same count: the next message is forwarded.
    restarted.start();
    EXPECT_EQ(restarted.state.last_count, 1);
    EXPECT_EQ(restarted.state.newest_seen, kNoon + 60);
    EXPECT_EQ(restarted.pass(), "");
    restarted.store(stored_pdus("+8613912345678", "next", 2));
    restarted.pass();
    EXPECT_EQ(restarted.pushed,
              std::vector<std::string>{forwarded_text("13912345678", "next", 2, 1)});
}

TEST(PollCycle, FailedPassesKeepTheState) {
    cycle c;
    ASSERT_TRUE(c.sim);
    c.store(stored_pdus("+8613912345678", "seen", 1));
    sms_list cached;
    cached.records.resize(1);
    cached.records[0].timestamp = kNoon + 60;
    poll_state_start(c.state, cached, true);
    c.store(stored_pdus("+8613912345678", "new", 2));

    struct {
        const char* what;
        std::function<void(modem_sim&)> fault;
        std::string log;
    } cases[] = {
        {"silent modem", [](modem_sim& s) { s.set_silent(true); },
         "读取存储状态失败。\n获取存储数量失败，跳过本轮。\n"},
        {"listing refused", [](modem_sim& s) { s.fail_command("AT+CMGF", "ERROR"); },
         "短信存储数量变化: 上次=1, 当前=2，开始获取短信内容\n设置PDU模式失败。\n"
         "获取短信数据失败，跳过本轮。\n"},
        {"a record without text",
         [](modem_sim& s) {
             sms_deliver empty;
             empty.text = "";
             s.store(9, build_deliver_pdu(empty).value_or(""));
         },
         "短信存储数量变化: 上次=1, 当前=3，开始获取短信内容\n短信字段缺失或为空！\n"
         "AT数据异常，跳过本轮。\n"},
    };
    for (const auto& f : cases) {
        f.fault(*c.sim);
        EXPECT_EQ(c.pass(), f.log) << f.what;
        EXPECT_TRUE(c.pushed.empty()) << f.what;
        EXPECT_EQ(c.state.last_count, 1) << f.what;
        EXPECT_EQ(c.state.newest_seen, kNoon + 60) << f.what;
        c.sim->reset_faults();
    }
    ASSERT_TRUE(c.sim->remove(9));
    c.pass();
    EXPECT_EQ(c.pushed, std::vector<std::string>{forwarded_text("13912345678", "new", 2, 1)});
}

TEST(PollCycle, AFailedPushIsPostedAgainOnLaterPasses) {
    cycle c;
    ASSERT_TRUE(c.sim);
    c.state.retries = retry_load(c.dir.file("retry"), 3);
    poll_state_start(c.state, sms_list{}, true);
    c.store(stored_pdus("+8613912345678", "keep trying", 1));
    const std::string text = forwarded_text("13912345678", "keep trying", 1, 0);
    c.failures = 2;
    std::string log = c.pass();
    EXPECT_NE(log.find("推送失败，将在之后的轮次重试 (最多3次)。\n"), std::string::npos) << log;
    EXPECT_EQ(c.pass(), "重试推送 (第1/3次)...\n重试推送失败，剩余2次。\n");
    EXPECT_EQ(c.pushed, std::vector<std::string>{text});
    EXPECT_EQ(c.pass(), "重试推送 (第2/3次)...\n重试推送成功。\n");
    EXPECT_EQ(c.pushed, std::vector<std::string>{text});
    EXPECT_EQ(c.pass(), "");
    // Counted once, when it was first sent.
    EXPECT_EQ(c.state.forward_count, 1);
    std::string tally = read_file(c.state.tally_path);
    EXPECT_EQ(tally.find("已完成: 1次短信转发"), tally.rfind("已完成: "));
}

TEST(PollCycle, ARefusalThatCannotHealIsNotQueued) {
    cycle c;
    ASSERT_TRUE(c.sim);
    c.state.retries = retry_load(c.dir.file("retry"), 3);
    int posts = 0;
    c.state.push = [&](const std::string&) {
        posts++;
        return PUSH_REFUSED_FOR_GOOD;
    };
    poll_state_start(c.state, sms_list{}, true);
    c.store(stored_pdus("+8613912345678", "wrong token", 1));
    std::string log = c.pass();
    EXPECT_NE(log.find("检测到新短信！\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("推送失败，将在之后的轮次重试"), std::string::npos) << log;
    EXPECT_TRUE(c.state.retries.entries.empty());
    EXPECT_EQ(c.pass(), "");
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(c.state.forward_count, 1);
}
