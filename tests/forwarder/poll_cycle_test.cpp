// Passes of the polling cycle against the simulated modem, with the push
// replaced by a recorder and the 13-second pause by a counter: what is
// forwarded in which pass, the ways a message could be lost, the notice and
// tally files, the first-pass rules across restarts and upgrades, deleting
// after a push, and the failed passes that keep the state.
#include "poll_cycle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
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
        state.seen_path = dir.file("seen");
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

    // Start values as start-up takes them from the files.
    void start() { poll_state_start(state); }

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
    // Stores one PDU at the lowest free index and returns that index.
    int put(const std::string& pdu) {
        int index = sim->store_next(pdu);
        EXPECT_GE(index, 0);
        return index;
    }

    temp_dir dir;
    std::unique_ptr<modem_sim> sim;
    poll_state state;
    std::vector<std::string> pushed;
    int failures = 0;  // the next pushes that fail
    int pauses = 0;
};

size_t occurrences(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

mode_t file_mode(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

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

    // Three in one interval: oldest first; the notice keeps the last one sent.
    c.store(stored_pdus("+8613800000001", "one", 2));
    c.store(stored_pdus("+8613800000003", "three\nlines", 4));
    c.store(stored_pdus("+8613800000002", "two", 3));
    EXPECT_EQ(c.pass(), "短信存储数量变化: 上次=1, 当前=4，开始获取短信内容\n检测到新短信！\n");
    const std::vector<std::string> three = {forwarded_text("13800000001", "one", 2, 1),
                                            forwarded_text("13800000002", "two", 3, 3),
                                            forwarded_text("13800000003", "three\nlines", 4, 2)};
    EXPECT_EQ(c.pushed, three);
    EXPECT_EQ(read_file(c.state.notice_path),
              "来短信了，短信内容：发件人: 13800000003 内容: three lines 时间: 2024-05-13 "
              "12:04:00 编号: 2\n6\n#81D3FF");
    EXPECT_EQ(c.state.forward_count, 3);
    static const std::regex entry(
        R"(本次转发时间: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n已完成: (\d+)次短信转发\n转发内容:\n\n)");
    std::string tally = read_file(c.state.tally_path);
    EXPECT_EQ(std::regex_replace(tally, entry, "#$1\n"),
              "#1\n" + three[0] + "\n\n#2\n" + three[1] + "\n\n#3\n" + three[2] + "\n\n")
        << tally;
    // Message texts hold codes: the state files are the owner's; the
    // panel reads the notice.
    EXPECT_EQ(file_mode(c.state.tally_path), 0600u);
    EXPECT_EQ(file_mode(c.state.cache_path), 0600u);
    EXPECT_EQ(file_mode(c.state.seen_path), 0600u);
    EXPECT_EQ(file_mode(c.state.notice_path), 0644u);

    // A long message in three parts goes out once, joined.
    const std::string long_text =
        std::string(150, 'a') + std::string(150, 'b') + std::string(100, 'c') + "end";
    std::vector<std::string> parts = stored_pdus("+8613912345678", long_text, 5, 42);
    ASSERT_EQ(parts.size(), 3u);
    c.store({parts[1], parts[2], parts[0]});  // indices 4, 5, 6
    std::string log = c.pass();
    EXPECT_NE(log.find("检测到新短信！\n"), std::string::npos) << log;
    EXPECT_EQ(c.pushed, std::vector<std::string>{forwarded_text("13912345678", long_text, 5, 4)});
    EXPECT_EQ(occurrences(log, "跳过长短信分片 (ref=42, part="), 2u) << log;
    EXPECT_EQ(c.state.forward_count, 4);

    // A message deleted: the cache follows, nothing is sent.
    ASSERT_TRUE(c.sim->remove(1));
    EXPECT_EQ(c.pass(),
              "短信存储数量变化: 上次=7, 当前=6，开始获取短信内容\n"
              "短信数量变化但无新内容，更新缓存。\n");
    EXPECT_TRUE(c.pushed.empty());

    // Two senders who picked the same reference: two messages.
    std::vector<std::string> mine = stored_pdus("+8613800000011", std::string(200, 'm'), 10, 7);
    std::vector<std::string> theirs = stored_pdus("+8613800000022", std::string(200, 't'), 11, 7);
    c.store({mine[0], theirs[0], mine[1], theirs[1]});
    log = c.pass();
    EXPECT_EQ(c.pushed, (std::vector<std::string>{
                            forwarded_text("13800000011", std::string(200, 'm'), 10, 1),
                            forwarded_text("13800000022", std::string(200, 't'), 11, 7)}))
        << log;

    // Periodic listings of an unchanged storage send nothing again.
    for (int i = 0; i < POLL_LIST_EVERY + 1; i++) {
        EXPECT_EQ(c.pass(), "");
        EXPECT_TRUE(c.pushed.empty());
    }
}

// Each way a message used to be lost: the storage the first pass saves,
// then what arrives (with the texts it must be forwarded as, once each);
// passes run until every periodic listing has been through it.
TEST(PollCycle, EveryMessageIsForwardedExactlyOnce) {
    const std::string a = "+8613800000001";
    struct loss_case {
        const char* what;
        std::function<void(cycle&)> before;
        std::function<std::vector<std::string>(cycle&)> arrive;
        std::string once;  // a log line that must appear exactly once
    };
    const loss_case cases[] = {
        {"empty text", [&](cycle& c) { c.put(pdu_at(a, "seen", 12, 10)); },
         [&](cycle& c) {
             int i = c.put(pdu_at(a, "", 12, 11));
             return std::vector<std::string>{forwarded_text("13800000001", "", 11, i)};
         },
         ""},
        {"empty sender", [&](cycle& c) { c.put(pdu_at(a, "seen", 12, 10)); },
         [&](cycle& c) {
             int i = c.put(pdu_at("86", "who?", 12, 11));  // decodes to no digits
             return std::vector<std::string>{forwarded_text("未知", "who?", 11, i)};
         },
         ""},
        {"late arrival", [&](cycle& c) { c.put(pdu_at(a, "seen", 12, 10)); },
         [&](cycle& c) {
             int i = c.put(pdu_at(a, "stored and forwarded", 12, 5));
             return std::vector<std::string>{
                 forwarded_text("13800000001", "stored and forwarded", 5, i)};
         },
         ""},
        {"same second", [&](cycle& c) { c.put(pdu_at(a, "code 1111", 12, 10, 7)); },
         [&](cycle& c) {
             int i = c.put(pdu_at(a, "code 2222", 12, 10, 7));
             return std::vector<std::string>{
                 shown("13800000001", "code 2222", "2024-05-13 12:10:07", i)};
         },
         ""},
        {"other zone", [&](cycle& c) { c.put(pdu_at(a, "seen", 12, 10)); },
         [&](cycle& c) {
             // 06:30 UTC is 14:30 in the first centre's zone: later, though it reads earlier.
             int i = c.put(pdu_at("+12025550123", "from abroad", 6, 30, 0, 0));
             return std::vector<std::string>{
                 shown("12025550123", "from abroad", "2024-05-13 06:30:00", i)};
         },
         ""},
        {"future stamp", [&](cycle& c) { c.put(pdu_at(a, "from the future", 12, 0, 0, 32, 2030)); },
         [&](cycle& c) {
             int i = c.put(pdu_at(a, "today", 12, 11));
             return std::vector<std::string>{forwarded_text("13800000001", "today", 11, i)};
         },
         ""},
        {"burst of 25", [&](cycle& c) { c.put(pdu_at(a, "seen", 12, 10)); },
         [&](cycle& c) {
             std::vector<std::string> texts;
             for (int m = 20; m < 45; m++) {
                 int i = c.put(pdu_at(a, "n" + std::to_string(m), 12, m));
                 texts.push_back(forwarded_text("13800000001", "n" + std::to_string(m), m, i));
             }
             return texts;
         },
         "本轮推送已达上限，其余新短信留待下一轮。\n"},
        {"deleted and arrived, count unchanged",
         [&](cycle& c) {
             c.put(pdu_at(a, "first", 12, 10));
             c.put(pdu_at(a, "second", 12, 11));
         },
         [&](cycle& c) {
             EXPECT_TRUE(c.sim->remove(0));
             int i = c.put(pdu_at(a, "in the freed place", 12, 12));
             EXPECT_EQ(i, 0);
             return std::vector<std::string>{
                 forwarded_text("13800000001", "in the freed place", 12, i)};
         },
         ""},
        {"an entry that does not decode", [&](cycle& c) { c.put(pdu_at(a, "seen", 12, 10)); },
         [&](cycle& c) {
             // A stored outgoing message: not a received one.
             int bad = c.put("0011000B916407281553F80000AA0AE8329BFD4697D9EC37");
             int i = c.put(pdu_at(a, "still forwarded", 12, 11));
             EXPECT_EQ(bad, 1);
             return std::vector<std::string>{
                 forwarded_text("13800000001", "still forwarded", 11, i)};
         },
         "无法解析的短信 (编号 1)，已跳过。\n"},
    };
    for (const loss_case& lc : cases) {
        cycle c;
        ASSERT_TRUE(c.sim);
        c.start();
        lc.before(c);
        EXPECT_NE(c.pass().find("程序第一次运行"), std::string::npos) << lc.what;
        std::vector<std::string> expected = lc.arrive(c);
        std::vector<std::string> all;
        std::string log;
        for (int i = 0; i < POLL_LIST_EVERY + 2; i++) {
            log += c.pass();
            all.insert(all.end(), c.pushed.begin(), c.pushed.end());
        }
        EXPECT_EQ(all, expected) << lc.what << "\n" << log;
        if (!lc.once.empty()) {
            EXPECT_EQ(occurrences(log, lc.once), 1u) << lc.what << "\n" << log;
        }
        // The identities kept are those of the stored messages, no more.
        size_t decodable = c.sim->stored_count() - (lc.once.find("无法解析") == 0 ? 1 : 0);
        EXPECT_EQ(occurrences(read_file(c.state.seen_path), "\n"), decodable) << lc.what;
    }
}

TEST(PollCycle, RestartsAndAnUpgradeSendNothingTwice) {
    cycle c;
    ASSERT_TRUE(c.sim);
    // First start on an empty storage: the empty state is written at once.
    c.start();
    EXPECT_EQ(c.pass(), "程序第一次运行，保存当前短信数据，不进行转发。\n");
    EXPECT_EQ(read_file(c.state.cache_path), R"({"msg":[]})");
    EXPECT_EQ(read_file(c.state.seen_path), "");

    // A restart, then a message: forwarded, not taken for a first pass.
    c.start();
    c.store(stored_pdus("+8613912345678", "after restart", 1));
    EXPECT_EQ(c.pass(), "短信存储数量变化: 上次=0, 当前=1，开始获取短信内容\n检测到新短信！\n");
    EXPECT_EQ(c.pushed,
              std::vector<std::string>{forwarded_text("13912345678", "after restart", 1, 0)});

    // Restarts send nothing again, and the next message once.
    c.start();
    EXPECT_EQ(c.state.last_count, 1);
    EXPECT_EQ(c.state.newest_seen, kNoon + 60);
    EXPECT_EQ(c.pass(), "");
    c.store(stored_pdus("+8613912345678", "next", 2));
    c.start();
    c.pass();
    EXPECT_EQ(c.pushed, std::vector<std::string>{forwarded_text("13912345678", "next", 2, 1)});
    c.start();
    c.pass();
    EXPECT_TRUE(c.pushed.empty());

    // An upgrade: a cache of the old rules (whole messages, long ones
    // joined) and no identities. What it lists stays unsent, although a
    // late message and a long one sit among them; what came since is sent.
    cycle u;
    ASSERT_TRUE(u.sim);
    u.store(stored_pdus("+8613800000001", "listed", 10));
    u.store(stored_pdus("+8613800000002", std::string(200, 'L'), 11, 9));
    u.store(stored_pdus("+8613800000003", "listed, late", 3));
    sms_list old;
    testing::internal::CaptureStdout();
    ASSERT_EQ(sms_list_read(old, u.sim->port().c_str(), AT_MODE_DIRECT), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(sms_cache_save(u.state.cache_path.c_str(), old), 0);
    u.store(stored_pdus("+8613800000004", "while upgrading", 2));
    u.start();
    u.pass();
    EXPECT_EQ(u.pushed,
              std::vector<std::string>{forwarded_text("13800000004", "while upgrading", 2, 4)});
    u.start();
    for (int i = 0; i < POLL_LIST_EVERY; i++) u.pass();
    EXPECT_TRUE(u.pushed.empty());
}

// On the port itself and through the tom_modem stand-in.
TEST(PollCycle, DeletesOnlyAfterASuccessfulPush) {
    env_scope path("PATH", path_first(MT_STANDINS_DIR));
    for (int mode : {AT_MODE_DIRECT, AT_MODE_TOOL}) {
        SCOPED_TRACE(mode == AT_MODE_DIRECT ? "direct" : "tom_modem");
        cycle c;
        ASSERT_TRUE(c.sim);
        c.state.mode = mode;
        c.state.delete_after_forward = true;
        c.start();
        c.store(stored_pdus("+8613912345678", "kept", 1));  // index 0, seen at the first pass
        c.pass();

        // A failing push deletes nothing.
        c.store(stored_pdus("+8613912345678", "push fails", 2));  // index 1
        c.failures = 1;
        std::string log = c.pass();
        EXPECT_EQ(c.pushed.size(), 1u);
        EXPECT_EQ(c.sim->stored_count(), 2u) << log;
        EXPECT_EQ(log.find("删除"), std::string::npos) << log;

        // A long message pushed: all its parts go, one line each; the others stay.
        std::vector<std::string> parts = stored_pdus("+8613912345678", std::string(300, 'p'), 3, 5);
        ASSERT_EQ(parts.size(), 2u);
        c.store(parts);  // indices 2, 3
        log = c.pass();
        EXPECT_EQ(c.pushed.size(), 1u);
        EXPECT_NE(log.find("已删除已转发的短信 (编号 2)\n已删除已转发的短信 (编号 3)\n"),
                  std::string::npos)
            << log;
        std::map<int, sim_message> left = c.sim->storage();
        EXPECT_EQ(left.size(), 2u);
        EXPECT_EQ(left.count(0) + left.count(1), 2u);

        // Twelve parts: the push carries parts 1 to 10, so only those go.
        std::vector<std::string> twelve =
            stored_pdus("+8613912345678", std::string(153 * 11 + 10, 'z'), 4, 6);
        ASSERT_EQ(twelve.size(), 12u);
        c.store(twelve);  // indices 2 to 13
        log = c.pass();
        EXPECT_EQ(c.pushed.size(), 1u);
        left = c.sim->storage();
        EXPECT_EQ(left.size(), 4u) << log;
        EXPECT_EQ(left.count(12) + left.count(13), 2u) << log;
        // What was deleted is not sent again when the count drops.
        c.pass();
        EXPECT_TRUE(c.pushed.empty());
    }
}

// A message whose first push failed and a retry delivered is deleted too,
// at the listing that follows; one the retries never deliver stays.
TEST(PollCycle, AMessageARetryDeliversIsDeletedToo) {
    env_scope path("PATH", path_first(MT_STANDINS_DIR));
    cycle c;
    ASSERT_TRUE(c.sim);
    c.state.delete_after_forward = true;
    c.state.retries = retry_load(c.dir.file("retry"), 2);
    bool down = true;
    std::vector<std::string> posted;
    c.state.push = [&](const std::string& text) {
        posted.push_back(text);
        return down || text.find("never") != std::string::npos ? -1 : 0;
    };
    c.start();
    c.store(stored_pdus("+8613912345678", "kept", 1));  // index 0, seen at the first pass
    c.pass();

    c.store(stored_pdus("+8613912345678", "late", 2));                    // index 1
    c.store(stored_pdus("+8613912345678", std::string(300, 'p'), 3, 5));  // indices 2, 3
    c.store(stored_pdus("+8613912345678", "never", 4));                   // index 4
    std::string log = c.pass();
    EXPECT_EQ(posted.size(), 3u) << log;
    EXPECT_EQ(c.sim->stored_count(), 5u) << log;

    // The service is back: two retries go through, and their entries go in
    // the same pass, though the storage count did not change.
    down = false;
    log = c.pass();
    EXPECT_EQ(occurrences(log, "重试推送成功。\n"), 2u) << log;
    EXPECT_NE(log.find("已删除已转发的短信 (编号 1)\n已删除已转发的短信 (编号 2)\n"
                       "已删除已转发的短信 (编号 3)\n"),
              std::string::npos)
        << log;
    std::map<int, sim_message> left = c.sim->storage();
    EXPECT_EQ(left.size(), 2u) << log;
    EXPECT_EQ(left.count(0) + left.count(4), 2u) << log;

    // The last retry fails too: the message stays, and nothing goes twice.
    posted.clear();
    log = c.pass();
    EXPECT_NE(log.find("重试2次后仍推送失败，放弃该短信。"), std::string::npos) << log;
    EXPECT_EQ(posted.size(), 1u) << log;
    EXPECT_EQ(c.sim->stored_count(), 2u) << log;
    EXPECT_EQ(log.find("删除"), std::string::npos) << log;
}

TEST(PollCycle, ANearlyFullStorageWarnsOnce) {
    cycle c;
    ASSERT_TRUE(c.sim);
    c.sim->set_capacity(10);
    c.start();
    for (int m = 1; m <= 8; m++) c.store(stored_pdus("+8613912345678", "m" + std::to_string(m), m));
    c.pass();
    const std::string warning =
        "短信存储即将占满 (已用 9/10)，新短信可能无法接收：请删除旧短信或开启 "
        "delete_after_forward。";
    c.store(stored_pdus("+8613912345678", "ninth", 9));
    std::string log = c.pass();
    EXPECT_EQ(occurrences(log, warning + "\n"), 1u) << log;
    // The notice carries the warning until a message replaces it.
    EXPECT_EQ(read_file(c.state.notice_path).find(warning + "\n6\n#81D3FF"), 0u);
    EXPECT_EQ(c.pass().find(warning), std::string::npos);
    // Below the mark and back: warned again.
    ASSERT_TRUE(c.sim->remove(0));
    ASSERT_TRUE(c.sim->remove(1));
    c.pass();
    c.store(stored_pdus("+8613912345678", "tenth", 10));
    c.store(stored_pdus("+8613912345678", "eleventh", 11));
    EXPECT_NE(c.pass().find("短信存储即将占满 (已用 9/10)"), std::string::npos);

    // With deletion on, no warning.
    cycle d;
    ASSERT_TRUE(d.sim);
    d.sim->set_capacity(2);
    d.state.delete_after_forward = true;
    d.start();
    d.store(stored_pdus("+8613912345678", "m", 1));
    d.store(stored_pdus("+8613912345678", "n", 2));
    EXPECT_EQ(d.pass().find("短信存储即将占满"), std::string::npos);
}

TEST(PollCycle, FailedPassesKeepTheState) {
    cycle c;
    ASSERT_TRUE(c.sim);
    c.store(stored_pdus("+8613912345678", "seen", 1));
    c.start();
    c.pass();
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
    };
    for (const auto& f : cases) {
        f.fault(*c.sim);
        EXPECT_EQ(c.pass(), f.log) << f.what;
        EXPECT_TRUE(c.pushed.empty()) << f.what;
        EXPECT_EQ(c.state.last_count, 1) << f.what;
        c.sim->reset_faults();
    }
    c.pass();
    EXPECT_EQ(c.pushed, std::vector<std::string>{forwarded_text("13912345678", "new", 2, 1)});
}

TEST(PollCycle, AFailedPushIsPostedAgainOnLaterPasses) {
    cycle c;
    ASSERT_TRUE(c.sim);
    c.state.retries = retry_load(c.dir.file("retry"), 3);
    c.start();
    c.pass();
    c.store(stored_pdus("+8613912345678", "keep trying", 1));
    const std::string text = forwarded_text("13912345678", "keep trying", 1, 0);
    c.failures = 2;
    std::string log = c.pass();
    EXPECT_NE(log.find("推送失败，将在之后的轮次重试 (最多3次)。\n"), std::string::npos) << log;
    EXPECT_EQ(file_mode(c.dir.file("retry")), 0600u);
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
    c.start();
    c.pass();
    c.store(stored_pdus("+8613912345678", "wrong token", 1));
    std::string log = c.pass();
    EXPECT_NE(log.find("检测到新短信！\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("推送失败，将在之后的轮次重试"), std::string::npos) << log;
    EXPECT_TRUE(c.state.retries.entries.empty());
    EXPECT_EQ(c.pass(), "");
    EXPECT_EQ(posts, 1);
    EXPECT_EQ(c.state.forward_count, 1);
}
