// Passes of the polling cycle against the simulated modem, with the push
// replaced by a recorder, the 13-second pause by a counter and the clock by
// the test's own: what is forwarded in which pass, the ways a message could
// be lost or sent twice (restarts, reboots, outages, kills, refusals), the
// writes under the state directory, the notice and tally files, deleting
// after a push, and the failed passes that keep the state.
#include "poll_cycle.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "hex.h"
#include "message_fixture.h"
#include "modem_sim.h"
#include "push_channels.h"
#include "sha1.h"
#include "sms_cache.h"
#include "test_support.h"

namespace {

constexpr int64_t kMinuteMs = 60000;
constexpr int64_t kHourMs = 60 * kMinuteMs;

// The forwarder's clock and the owner's resend request, as the hooks see them.
int64_t g_clock_ms = 0;
bool g_resend = false;
int64_t test_clock() {
    return g_clock_ms;
}
bool test_resend() {
    const bool asked = g_resend;
    g_resend = false;
    return asked;
}

// The log without the time stamp lines of each listing.
std::string messages_of(const std::string& log) {
    static const std::regex debug(R"(\[DEBUG\] [^\n]*\n)");
    return std::regex_replace(log, debug, "");
}

class cycle {
  public:
    cycle() : sim(modem_sim::start()) {
        g_clock_ms = 7 * kHourMs;
        g_resend = false;
        mkdir(dir.file("etc").c_str(), 0700);
        mkdir(dir.file("tmp").c_str(), 0755);
        settings.port = sim ? sim->port() : "";
        settings.mode = AT_MODE_DIRECT;
        settings.targets[0].fingerprint = 1;
        settings.targets[0].refusal_setting = "pushplus_token";
        settings.state_path = dir.file("etc/state.json");
        settings.cache_path = dir.file("tmp/cache");
        settings.notice_path = dir.file("tmp/notice");
        settings.tally_path = dir.file("tmp/tally");
        settings.old_seen_path = dir.file("tmp/seen");
        settings.old_retry_path = dir.file("tmp/retry");
        hooks.push = [this](const std::string& target, const std::string& text) {
            pushed.push_back(text);
            pushed_to.push_back(target);
            if (std::find(down.begin(), down.end(), target) != down.end()) return -1;
            if (on_push) on_push(text);
            if (refuse_for_good > 0) {
                refuse_for_good--;
                return PUSH_REFUSED_FOR_GOOD;
            }
            if (failures == 0) return 0;
            failures--;
            return -1;
        };
        hooks.sleep = [this](long ms) {
            EXPECT_EQ(ms, POLL_INTERVAL_MS);
            pauses++;
            g_clock_ms += ms;
        };
        hooks.now_ms = test_clock;
        hooks.resend_requested = test_resend;
    }

    // A start of the program: start values from the files; its log.
    std::string start() {
        state = poll_state{};
        testing::internal::CaptureStdout();
        poll_start(settings, hooks, state);
        return testing::internal::GetCapturedStdout();
    }
    // A reboot: /tmp is empty again, the state directory is kept.
    std::string reboot() {
        for (const char* f : {"tmp/cache", "tmp/notice", "tmp/tally"}) unlink(dir.file(f).c_str());
        return start();
    }

    // Runs one pass; its log, without the time stamp lines.
    std::string pass() {
        pushed.clear();
        pushed_to.clear();
        int before = pauses;
        testing::internal::CaptureStdout();
        poll_pass(settings, hooks, state);
        std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(pauses, before + 1) << "every pass ends with one pause";
        return messages_of(log);
    }
    // Passes until the clock has moved on by ms at least; what they pushed.
    std::vector<std::string> passes_for(int64_t ms, std::string* log = nullptr) {
        std::vector<std::string> all;
        const int64_t end = g_clock_ms + ms;
        while (g_clock_ms < end) {
            std::string l = pass();
            if (log != nullptr) *log += l;
            all.insert(all.end(), pushed.begin(), pushed.end());
        }
        return all;
    }

    // Stores the parts, as received and not yet read (the default) or read.
    void store(const std::vector<std::string>& parts, int stat = SIM_STAT_REC_UNREAD) {
        ASSERT_FALSE(parts.empty());
        for (const std::string& p : parts) ASSERT_GE(sim->store_next(p, stat), 0);
    }
    // Stores one PDU at the lowest free index and returns that index.
    int put(const std::string& pdu, int stat = SIM_STAT_REC_UNREAD) {
        int index = sim->store_next(pdu, stat);
        EXPECT_GE(index, 0);
        return index;
    }
    // Identities still listed.
    size_t listed_identities() const {
        return static_cast<size_t>(std::count_if(state.kept.seen.begin(), state.kept.seen.end(),
                                                 [](const seen_entry& e) { return e.gone < 0; }));
    }

    temp_dir dir;
    std::unique_ptr<modem_sim> sim;
    poll_settings settings;
    poll_hooks hooks;
    poll_state state;
    std::vector<std::string> pushed;
    std::vector<std::string> pushed_to;  // the target of each of pushed
    std::vector<std::string> down;       // targets whose posts fail
    std::function<void(const std::string&)> on_push;
    int failures = 0;         // the next pushes that fail
    int refuse_for_good = 0;  // the next pushes refused for good
    int pauses = 0;
};

// Counts the replacements of the state file: each save renames one in.
class write_counter {
  public:
    explicit write_counter(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_TRUE(fd_);
        EXPECT_GE(inotify_add_watch(fd_.get(), dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    }
    // Saves of the record since the last call; any other file written there
    // fails the test.
    int take() {
        int saves = 0;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            ssize_t n = read(fd_.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string name = e->len > 0 ? e->name : "";
                if ((e->mask & IN_MOVED_TO) != 0) {
                    EXPECT_EQ(name, STATE_FILE_NAME);
                    saves++;
                } else {
                    EXPECT_EQ(name.rfind(std::string(STATE_FILE_NAME) + ".", 0), 0u) << name;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return saves;
    }

  private:
    unique_fd fd_;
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

const std::string kSender = "+8613912345678";
const std::string kShown = "13912345678";

}  // namespace

TEST(PollCycle, ForwardsWhatIsNewPassByPass) {
    cycle c;
    ASSERT_TRUE(c.sim);
    EXPECT_EQ(c.start(), "");  // no record anywhere: the first run
    c.store(stored_pdus(kSender, "already here", 1), SIM_STAT_REC_READ);
    EXPECT_EQ(c.pass(),
              "短信存储数量变化: 上次=0, 当前=1，开始获取短信内容\n"
              "程序第一次运行，保存当前短信数据，不进行转发。\n");
    EXPECT_TRUE(c.pushed.empty());
    EXPECT_EQ(read_file(c.settings.cache_path),
              R"({"msg":[{"index":0,"sender":"13912345678","timestamp":)" +
                  std::to_string(kNoon + 60) + R"(,"content":"already here"}]})");
    EXPECT_EQ(c.pass(), "");  // nothing changed

    // Three in one interval: oldest first; the notice keeps the last one.
    c.store(stored_pdus("+8613800000001", "one", 2));
    c.store(stored_pdus("+8613800000003", "three\nlines", 4));
    c.store(stored_pdus("+8613800000002", "two", 3));
    EXPECT_EQ(c.pass(), "短信存储数量变化: 上次=1, 当前=4，开始获取短信内容\n检测到新短信！\n");
    const std::vector<std::string> three = {forwarded_text("13800000001", "one", 2, 1),
                                            forwarded_text("13800000002", "two", 3, 3),
                                            forwarded_text("13800000003", "three\nlines", 4, 2)};
    EXPECT_EQ(c.pushed, three);
    EXPECT_EQ(read_file(c.settings.notice_path),
              "来短信了，短信内容：发件人: 13800000003 内容: three lines 时间: 2024-05-13 "
              "12:04:00 编号: 2\n6\n#81D3FF");
    EXPECT_EQ(c.state.forward_count, 3);
    static const std::regex entry(
        R"(本次转发时间: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n已完成: (\d+)次短信转发\n转发内容:\n\n)");
    std::string tally = read_file(c.settings.tally_path);
    EXPECT_EQ(std::regex_replace(tally, entry, "#$1\n"),
              "#1\n" + three[0] + "\n\n#2\n" + three[1] + "\n\n#3\n" + three[2] + "\n\n")
        << tally;
    // Message texts hold codes: the files are the owner's; the panel reads the notice.
    EXPECT_EQ(file_mode(c.settings.tally_path), 0600u);
    EXPECT_EQ(file_mode(c.settings.cache_path), 0600u);
    EXPECT_EQ(file_mode(c.settings.state_path), 0600u);
    EXPECT_EQ(file_mode(c.settings.notice_path), 0644u);

    // A long message in three parts goes out once, joined.
    const std::string long_text =
        std::string(150, 'a') + std::string(150, 'b') + std::string(100, 'c') + "end";
    std::vector<std::string> parts = stored_pdus(kSender, long_text, 5, 42);
    ASSERT_EQ(parts.size(), 3u);
    c.store({parts[1], parts[2], parts[0]});  // indices 4, 5, 6
    std::string log = c.pass();
    EXPECT_NE(log.find("检测到新短信！\n"), std::string::npos) << log;
    EXPECT_EQ(c.pushed, std::vector<std::string>{forwarded_text(kShown, long_text, 5, 6)});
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
    const int read = SIM_STAT_REC_READ;
    struct loss_case {
        const char* what;
        std::function<void(cycle&)> before;
        std::function<std::vector<std::string>(cycle&)> arrive;
        std::string once;  // a log line that must appear exactly once
    };
    const loss_case cases[] = {
        {"empty text", [&](cycle& c) { c.put(pdu_at(a, "seen", 12, 10), read); },
         [&](cycle& c) {
             int i = c.put(pdu_at(a, "", 12, 11));
             return std::vector<std::string>{forwarded_text("13800000001", "", 11, i)};
         },
         ""},
        {"empty sender", [&](cycle& c) { c.put(pdu_at(a, "seen", 12, 10), read); },
         [&](cycle& c) {
             int i = c.put(pdu_at("86", "who?", 12, 11));  // decodes to no digits
             return std::vector<std::string>{forwarded_text("未知", "who?", 11, i)};
         },
         ""},
        {"late arrival", [&](cycle& c) { c.put(pdu_at(a, "seen", 12, 10), read); },
         [&](cycle& c) {
             int i = c.put(pdu_at(a, "stored and forwarded", 12, 5));
             return std::vector<std::string>{
                 forwarded_text("13800000001", "stored and forwarded", 5, i)};
         },
         ""},
        {"same second", [&](cycle& c) { c.put(pdu_at(a, "code 1111", 12, 10, 7), read); },
         [&](cycle& c) {
             int i = c.put(pdu_at(a, "code 2222", 12, 10, 7));
             return std::vector<std::string>{
                 shown("13800000001", "code 2222", "2024-05-13 12:10:07", i)};
         },
         ""},
        {"other zone", [&](cycle& c) { c.put(pdu_at(a, "seen", 12, 10), read); },
         [&](cycle& c) {
             // 06:30 UTC is 14:30 in the first centre's zone: later, though it reads earlier.
             int i = c.put(pdu_at("+12025550123", "from abroad", 6, 30, 0, 0));
             return std::vector<std::string>{
                 shown("12025550123", "from abroad", "2024-05-13 06:30:00", i)};
         },
         ""},
        {"future stamp",
         [&](cycle& c) { c.put(pdu_at(a, "from the future", 12, 0, 0, 32, 2030), read); },
         [&](cycle& c) {
             int i = c.put(pdu_at(a, "today", 12, 11));
             return std::vector<std::string>{forwarded_text("13800000001", "today", 11, i)};
         },
         ""},
        {"burst of 25", [&](cycle& c) { c.put(pdu_at(a, "seen", 12, 10), read); },
         [&](cycle& c) {
             std::vector<std::string> texts;
             for (int m = 20; m < 45; m++) {
                 int i = c.put(pdu_at(a, "n" + std::to_string(m), 12, m));
                 texts.push_back(forwarded_text("13800000001", "n" + std::to_string(m), m, i));
             }
             return texts;
         },
         "本轮推送已达上限，其余短信留待下一轮。\n"},
        {"deleted and arrived, count unchanged",
         [&](cycle& c) {
             c.put(pdu_at(a, "first", 12, 10), read);
             c.put(pdu_at(a, "second", 12, 11), read);
         },
         [&](cycle& c) {
             EXPECT_TRUE(c.sim->remove(0));
             int i = c.put(pdu_at(a, "in the freed place", 12, 12));
             EXPECT_EQ(i, 0);
             return std::vector<std::string>{
                 forwarded_text("13800000001", "in the freed place", 12, i)};
         },
         ""},
        {"an entry that does not decode", [&](cycle& c) { c.put(pdu_at(a, "seen", 12, 10), read); },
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
        std::string log;
        std::vector<std::string> all;
        for (int i = 0; i < POLL_LIST_EVERY + 2; i++) {
            log += c.pass();
            all.insert(all.end(), c.pushed.begin(), c.pushed.end());
        }
        EXPECT_EQ(all, expected) << lc.what << "\n" << log;
        if (!lc.once.empty()) {
            EXPECT_EQ(occurrences(log, lc.once), 1u) << lc.what << "\n" << log;
        }
        // The identities listed are those of the stored messages, no more.
        size_t decodable = c.sim->stored_count() - (lc.once.find("无法解析") == 0 ? 1 : 0);
        EXPECT_EQ(c.listed_identities(), decodable) << lc.what;
    }
}

// Writes under the state directory: one when messages arrive, one per
// delivery, none while idle or while a service stays down (but for one an
// hour, so that a power cut loses little of the time waited).
TEST(PollCycle, TheStateDirectoryIsWrittenOnlyWhenSomethingChanged) {
    cycle c;
    ASSERT_TRUE(c.sim);
    write_counter writes(c.dir.file("etc"));
    c.start();
    c.pass();  // an empty storage does not end the first run: nothing to keep yet
    EXPECT_EQ(writes.take(), 0);
    c.store(stored_pdus(kSender, "already here", 1), SIM_STAT_REC_READ);
    c.pass();
    EXPECT_EQ(writes.take(), 1) << "the first run's record";

    // An hour of passes with nothing new, periodic listings included.
    EXPECT_TRUE(c.passes_for(kHourMs).empty());
    EXPECT_EQ(writes.take(), 0);

    // One message: in the record before its post, out of it after.
    c.store(stored_pdus(kSender, "one", 2));
    c.pass();
    EXPECT_EQ(c.pushed.size(), 1u);
    EXPECT_EQ(writes.take(), 2);
    // Two in one pass: one write for both arriving, one per delivery.
    c.store(stored_pdus(kSender, "two", 3));
    c.store(stored_pdus(kSender, "three", 4));
    c.pass();
    EXPECT_EQ(c.pushed.size(), 2u);
    EXPECT_EQ(writes.take(), 3);

    // The service down: the arrival is written, the failed posts are not,
    // but for the hourly save of the time waited.
    c.failures = 1000;
    c.store(stored_pdus(kSender, "four", 5));
    c.pass();
    EXPECT_EQ(writes.take(), 1);
    c.passes_for(kHourMs / 2);
    EXPECT_EQ(writes.take(), 0);
    c.passes_for(kHourMs / 2 + kMinuteMs);
    EXPECT_EQ(writes.take(), 1);
    c.failures = 0;
    c.passes_for(OUTBOX_BACKOFF_MAX_MS + POLL_INTERVAL_MS);
    EXPECT_EQ(writes.take(), 1) << "the delivery";
    EXPECT_TRUE(c.state.kept.box.entries.empty());

    // A message deleted, a restart, a reboot: nothing to write.
    ASSERT_TRUE(c.sim->remove(0));
    c.pass();
    c.start();
    c.pass();
    c.reboot();
    c.passes_for(kHourMs);
    EXPECT_EQ(writes.take(), 0);
}

// The service stays down for three days: the message is posted on, the
// pause between posts never above two minutes, and given up only after 72
// hours of running time; a reboot in between keeps the time waited, and
// the time the router was off does not count.
TEST(PollCycle, AMessageWaitsSeventyTwoHoursThroughAnOutage) {
    cycle c;
    ASSERT_TRUE(c.sim);
    c.start();
    c.store(stored_pdus(kSender, "seen", 1), SIM_STAT_REC_READ);
    c.pass();
    c.failures = 1000000;
    c.store(stored_pdus(kSender, "bank code 1234", 2));
    std::string log = c.pass();
    EXPECT_NE(log.find("推送失败，13秒后重试 (待发1条)。\n"), std::string::npos) << log;
    // Half an hour of passes: posts at the growing pauses, then every two minutes.
    std::vector<std::string> posts = c.passes_for(kHourMs / 2, &log);
    EXPECT_GE(posts.size(), 14u);
    EXPECT_LE(posts.size(), 20u);
    EXPECT_NE(log.find("推送失败，120秒后重试 (待发1条)。\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("推送失败，240秒"), std::string::npos) << log;

    // Hours in big steps, each pass posting again, until an hour before the
    // 72 hours; stopped on the way, and off for five days.
    auto waited = [&] { return poll_clock(c.hooks, c.state) - c.state.kept.box.entries[0].since; };
    for (int hour = 0; waited() < OUTBOX_WAIT_MS - kHourMs; hour++) {
        if (hour == 30) {
            const int64_t before = waited();
            g_clock_ms += 120 * kHourMs;  // five days
            c.reboot();
            ASSERT_EQ(c.state.kept.box.entries.size(), 1u);
            // Kept since the last save (at most an hour ago); the days off do not count.
            EXPECT_LE(waited(), before);
            EXPECT_GT(waited(), before - POLL_CHECKPOINT_MS);
        }
        g_clock_ms += kHourMs;
        c.pass();
        ASSERT_EQ(c.pushed.size(), 1u) << hour;
    }
    ASSERT_EQ(c.state.kept.box.entries.size(), 1u);
    g_clock_ms += kHourMs;
    log = c.pass();
    EXPECT_TRUE(c.pushed.empty());
    EXPECT_TRUE(c.state.kept.box.entries.empty());
    EXPECT_EQ(log, "等待已超过72小时，放弃转发：发件人: " + kShown + "\n");
    EXPECT_EQ(read_file(c.settings.notice_path),
              "短信未能转发，已放弃 (等待已超过72小时)：发件人: " + kShown +
                  " 内容: bank code 1234 时间: 2024-05-13 12:02:00 编号: 1\n6\n#81D3FF");
}

// Everything waiting goes as soon as one post succeeds again; while the
// service is down, messages that arrive wait their turn without extra posts.
TEST(PollCycle, EverythingWaitingGoesOnceTheServiceIsBack) {
    cycle c;
    ASSERT_TRUE(c.sim);
    c.start();
    c.store(stored_pdus(kSender, "seen", 1), SIM_STAT_REC_READ);
    c.pass();
    c.failures = 4;
    c.store(stored_pdus(kSender, "first", 2));
    c.pass();
    EXPECT_EQ(c.pushed.size(), 1u);
    c.store(stored_pdus(kSender, "second", 3));
    std::string log;
    std::vector<std::string> posts = c.passes_for(kMinuteMs, &log);  // posts at 13 s and 39 s
    EXPECT_EQ(posts.size(), 2u) << log;
    c.store(stored_pdus(kSender, "third", 4));
    // At 91 s the new one is tried, and fails; at 195 s one is taken, and
    // the rest follow at once, oldest first.
    posts = c.passes_for(3 * kMinuteMs, &log);
    EXPECT_EQ(posts, (std::vector<std::string>{
                         forwarded_text(kShown, "third", 4, 3),
                         forwarded_text(kShown, "second", 3, 2),
                         forwarded_text(kShown, "first", 2, 1),
                         forwarded_text(kShown, "third", 4, 3),
                     }))
        << log;
    EXPECT_TRUE(c.state.kept.box.entries.empty());
    EXPECT_NE(log.find("重试推送 (第1次)...\n重试推送成功。\n重试推送 (第2次)...\n重试推送成功。\n"
                       "重试推送 (第1次)...\n重试推送成功。\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(c.state.forward_count, 3);
}

TEST(PollCycle, RebootsAndUpgradesLoseNothingAndSendNothingTwice) {
    cycle c;
    ASSERT_TRUE(c.sim);
    c.start();
    c.store(stored_pdus(kSender, "read before", 1), SIM_STAT_REC_READ);
    c.pass();
    // One waits for a service that is down; then the power goes.
    c.failures = 1;
    c.store(stored_pdus(kSender, "waiting", 2));
    c.pass();
    // Another arrives while the router boots (the network holds it until
    // the modem registers, then it is stored as received).
    c.store(stored_pdus(kSender, "during the reboot", 3));
    EXPECT_EQ(c.reboot(), "");
    std::string log = c.pass();
    EXPECT_EQ(log.find("程序第一次运行"), std::string::npos) << log;
    EXPECT_EQ(c.pushed,
              (std::vector<std::string>{forwarded_text(kShown, "waiting", 2, 1),
                                        forwarded_text(kShown, "during the reboot", 3, 2)}))
        << log;
    c.reboot();
    EXPECT_TRUE(c.passes_for(2 * kMinuteMs).empty());

    // An upgrade without a reboot from the release that kept its record in
    // /tmp: its identities (full digests in hex) and its retry queue are
    // taken over, once.
    cycle u;
    ASSERT_TRUE(u.sim);
    u.store(stored_pdus(kSender, "handled by the old release", 1));
    sms_list old;
    ASSERT_EQ(sms_list_read(old, u.sim->port().c_str(), AT_MODE_DIRECT), 0);
    std::string seen_lines;
    for (const sms_record& r : old.records) {
        const std::string key =
            r.sender + '\x1f' + r.address + '\x1f' + std::to_string(r.timestamp) + '\x1f' +
            std::to_string(r.zone_quarters) + '\x1f' + std::to_string(r.ref) + '\x1f' +
            std::to_string(r.total) + '\x1f' + std::to_string(r.part) + '\x1f' + r.content;
        sha1_context ctx;
        uint8_t digest[SHA1_DIGEST_SIZE];
        sha1_reset(&ctx);
        sha1_input(&ctx, key.data(), key.size());
        sha1_result(&ctx, digest);
        for (uint8_t b : digest) {
            seen_lines += hex_digit(b >> 4, true);
            seen_lines += hex_digit(b, true);
        }
        seen_lines += "\n";
    }
    write_file(u.settings.old_seen_path, seen_lines);
    write_file(u.settings.old_retry_path,
               R"({"retry":[{"done":1,"text":"owed by the old release"}]})");
    u.store(stored_pdus(kSender, "while upgrading", 2));
    EXPECT_EQ(u.start(), "已接管旧版本的已转发记录: " + u.settings.old_seen_path +
                             "\n已接管旧版本的1条待重试短信: " + u.settings.old_retry_path + "\n");
    EXPECT_EQ(access(u.settings.old_seen_path.c_str(), F_OK), -1);
    EXPECT_EQ(access(u.settings.old_retry_path.c_str(), F_OK), -1);
    EXPECT_EQ(access(u.settings.state_path.c_str(), F_OK), 0);
    u.pass();
    EXPECT_EQ(u.pushed,
              (std::vector<std::string>{"owed by the old release",
                                        forwarded_text(kShown, "while upgrading", 2, 1)}));
    u.start();
    EXPECT_TRUE(u.passes_for(2 * kMinuteMs).empty());

    // Only a retry queue (its identities lost): the record is written at
    // once, yet a restart before the storage showed anything is still the
    // first run, and what is stored read stays unsent.
    cycle q;
    ASSERT_TRUE(q.sim);
    write_file(q.settings.old_retry_path, R"({"retry":[{"done":0,"text":"owed"}]})");
    q.start();
    EXPECT_EQ(access(q.settings.state_path.c_str(), F_OK), 0);
    q.pass();
    EXPECT_EQ(q.pushed, std::vector<std::string>{"owed"});
    q.start();
    q.store(stored_pdus(kSender, "read before", 1), SIM_STAT_REC_READ);
    EXPECT_NE(q.pass().find("程序第一次运行"), std::string::npos);
    EXPECT_TRUE(q.pushed.empty());

    // An older release kept only the cache; it listed the storage, which
    // marks it read: the first run's rule leaves what it saw unsent.
    cycle o;
    ASSERT_TRUE(o.sim);
    o.store(stored_pdus(kSender, "listed by the older release", 1), SIM_STAT_REC_READ);
    write_file(o.settings.cache_path, R"({"msg":[]})");
    o.store(stored_pdus(kSender, "while upgrading", 2));
    o.start();
    o.pass();
    EXPECT_EQ(o.pushed, std::vector<std::string>{forwarded_text(kShown, "while upgrading", 2, 1)});
}

// A message is in the record before its post starts: a kill in the middle
// of the post sends that one again after the restart, and nothing else.
TEST(PollCycle, AKillDuringAPostSendsOnlyThatMessageAgain) {
    cycle c;
    ASSERT_TRUE(c.sim);
    c.start();
    c.store(stored_pdus(kSender, "seen", 1), SIM_STAT_REC_READ);
    c.pass();
    std::string at_the_kill;
    c.on_push = [&](const std::string& text) {
        if (text.find("second") != std::string::npos)
            at_the_kill = read_file(c.settings.state_path);
    };
    c.store(stored_pdus(kSender, "first", 2));
    c.store(stored_pdus(kSender, "second", 3));
    c.store(stored_pdus(kSender, "third", 4));
    c.pass();
    ASSERT_EQ(c.pushed.size(), 3u);
    ASSERT_FALSE(at_the_kill.empty());
    // The process dies there: the record is what it was at that moment.
    c.on_push = nullptr;
    write_file(c.settings.state_path, at_the_kill);
    c.start();
    c.pass();
    EXPECT_EQ(c.pushed, (std::vector<std::string>{forwarded_text(kShown, "second", 3, 2),
                                                  forwarded_text(kShown, "third", 4, 3)}));
    EXPECT_TRUE(c.passes_for(2 * kMinuteMs).empty());
}

// A token the service does not know: what is owed waits parked, with the
// setting named once; a restart with the same settings keeps it parked, a
// resend request or new settings post it.
TEST(PollCycle, ARefusalThatCannotHealParksUntilTheSettingsChange) {
    cycle c;
    ASSERT_TRUE(c.sim);
    c.start();
    c.store(stored_pdus(kSender, "seen", 1), SIM_STAT_REC_READ);
    c.pass();
    c.refuse_for_good = 1;
    c.store(stored_pdus(kSender, "wrong token", 2));
    EXPECT_EQ(c.pass(),
              "短信存储数量变化: 上次=1, 当前=2，开始获取短信内容\n检测到新短信！\n"
              "推送已暂停：1条短信留在待发队列，改正设置 pushplus_token 后重启 pellwick "
              "即重新推送。\n");
    c.store(stored_pdus(kSender, "meanwhile", 3));
    std::string log;
    EXPECT_TRUE(c.passes_for(10 * kMinuteMs, &log).empty());
    EXPECT_EQ(occurrences(log, "pushplus_token"), 0u) << log;

    EXPECT_EQ(c.start(),
              "推送已暂停：2条短信留在待发队列，改正设置 pushplus_token 后重启 pellwick "
              "即重新推送。\n");
    EXPECT_TRUE(c.passes_for(kMinuteMs).empty());
    // The owner asks for a resend (the service knows the token again).
    g_resend = true;
    EXPECT_EQ(c.pass(), "收到重新推送的请求：待发2条短信。\n");
    EXPECT_EQ(c.pushed.size(), 2u);

    // Parked again; a start with other settings posts everything.
    c.refuse_for_good = 1;
    c.store(stored_pdus(kSender, "again wrong", 4));
    c.pass();
    c.store(stored_pdus(kSender, "and one more", 5));
    c.pass();
    c.settings.targets[0].fingerprint = 2;
    EXPECT_EQ(c.start(), "推送设置已更改：重新推送暂停的2条短信。\n");
    c.pass();
    EXPECT_EQ(c.pushed, (std::vector<std::string>{forwarded_text(kShown, "again wrong", 4, 3),
                                                  forwarded_text(kShown, "and one more", 5, 4)}));
    EXPECT_EQ(c.state.forward_count, 2);
}

// push_retries, set by the owner, bounds the later posts of a message.
TEST(PollCycle, PushRetriesBoundsTheLaterPosts) {
    cycle c;
    ASSERT_TRUE(c.sim);
    c.settings.retry_limit = 2;
    c.start();
    c.store(stored_pdus(kSender, "seen", 1), SIM_STAT_REC_READ);
    c.pass();
    c.failures = 1000;
    c.store(stored_pdus(kSender, "short-lived", 2));
    std::string log;
    std::vector<std::string> posts = c.passes_for(5 * kMinuteMs, &log);
    EXPECT_EQ(posts.size(), 3u) << log;
    EXPECT_NE(
        log.find("重试推送 (第2次)...\n重试2次后仍推送失败，放弃转发：发件人: " + kShown + "\n"),
        std::string::npos)
        << log;
    EXPECT_EQ(
        read_file(c.settings.notice_path).find("短信未能转发，已放弃 (重试2次后仍推送失败)："), 0u);
    EXPECT_TRUE(c.state.kept.box.entries.empty());
}

// On the port itself and through the tom_modem stand-in.
TEST(PollCycle, DeletesOnlyAfterASuccessfulPush) {
    env_scope path("PATH", path_first(MT_STANDINS_DIR));
    for (int mode : {AT_MODE_DIRECT, AT_MODE_TOOL}) {
        SCOPED_TRACE(mode == AT_MODE_DIRECT ? "direct" : "tom_modem");
        cycle c;
        ASSERT_TRUE(c.sim);
        c.settings.mode = mode;
        c.settings.delete_after_forward = true;
        c.start();
        c.store(stored_pdus(kSender, "kept", 1), SIM_STAT_REC_READ);  // index 0
        c.pass();

        // A failing push deletes nothing.
        c.store(stored_pdus(kSender, "push fails", 2));  // index 1
        c.failures = 1;
        std::string log = c.pass();
        EXPECT_EQ(c.pushed.size(), 1u);
        EXPECT_EQ(c.sim->stored_count(), 2u) << log;
        EXPECT_EQ(log.find("删除"), std::string::npos) << log;

        // Delivered on a later pass: its entry goes at the next listing.
        c.passes_for(3 * POLL_INTERVAL_MS, &log);
        EXPECT_EQ(c.sim->stored_count(), 1u) << log;
        EXPECT_NE(log.find("已删除已转发的短信 (编号 1)\n"), std::string::npos) << log;

        // A long message pushed: all its parts go, one line each; the others stay.
        std::vector<std::string> parts = stored_pdus(kSender, std::string(300, 'p'), 3, 5);
        ASSERT_EQ(parts.size(), 2u);
        c.store(parts);  // indices 1, 2
        log = c.pass();
        EXPECT_EQ(c.pushed.size(), 1u);
        EXPECT_NE(log.find("已删除已转发的短信 (编号 1)\n已删除已转发的短信 (编号 2)\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(c.sim->stored_count(), 1u);

        // Twelve parts of 7-bit text fit one push whole: all twelve go.
        std::vector<std::string> twelve =
            stored_pdus(kSender, std::string(153 * 11 + 10, 'z'), 4, 6);
        ASSERT_EQ(twelve.size(), 12u);
        c.store(twelve);  // indices 1 to 12
        log = c.pass();
        EXPECT_EQ(c.pushed.size(), 1u);
        EXPECT_EQ(c.sim->stored_count(), 1u) << log;
        // What was deleted is not sent again when the count drops.
        c.pass();
        EXPECT_TRUE(c.pushed.empty());
    }
}

// Each message goes to every target whose rules take it, each with its own
// place in the outbox: a target that is down holds back only itself, and
// the stored entry is deleted once every target has it.
TEST(PollCycle, SeveralTargetsEachDeliverOnce) {
    env_scope path("PATH", path_first(MT_STANDINS_DIR));
    cycle c;
    ASSERT_TRUE(c.sim);
    c.settings.mode = AT_MODE_DIRECT;
    c.settings.delete_after_forward = true;
    poll_target phone;
    phone.name = "phone";
    phone.rules.senders = {"13912345678"};
    poll_target bank;
    bank.name = "bank";
    bank.rules.keywords = {"CODE"};
    c.settings.targets = {phone, bank};
    c.start();
    c.store(stored_pdus(kSender, "seen", 1), SIM_STAT_REC_READ);  // index 0
    c.pass();

    c.down = {"bank"};
    c.store(stored_pdus(kSender, "your code 1234", 2));  // index 1
    std::string log = c.pass();
    EXPECT_EQ(c.pushed_to, (std::vector<std::string>{"phone", "bank"})) << log;
    EXPECT_EQ(c.sim->stored_count(), 2u) << "still owed to bank";
    // Nobody takes it: told once, handled, never posted or retried.
    c.store(stored_pdus("+8613000000000", "hello", 3));  // index 2
    log = c.pass();
    EXPECT_EQ(occurrences(log, "no target takes it: 发件人: 13000000000\n"), 1u) << log;
    EXPECT_EQ(c.pushed_to, std::vector<std::string>{"bank"}) << "only its retry: " << log;

    c.down.clear();
    std::vector<std::string> all;
    log.clear();
    all = c.passes_for(2 * kMinuteMs, &log);
    EXPECT_EQ(all, std::vector<std::string>{forwarded_text(kShown, "your code 1234", 2, 1)}) << log;
    EXPECT_EQ(log.find("no target takes it"), std::string::npos) << log;
    EXPECT_NE(log.find("已删除已转发的短信 (编号 1)\n"), std::string::npos) << log;
    EXPECT_EQ(c.sim->stored_count(), 2u) << "the one nobody took stays";
    EXPECT_TRUE(c.state.kept.box.entries.empty());
    EXPECT_EQ(c.state.forward_count, 2);
}

TEST(PollCycle, ANearlyFullStorageWarnsOnce) {
    cycle c;
    ASSERT_TRUE(c.sim);
    c.sim->set_capacity(10);
    c.start();
    for (int m = 1; m <= 8; m++) {
        c.store(stored_pdus(kSender, "m" + std::to_string(m), m), SIM_STAT_REC_READ);
    }
    c.pass();
    const std::string warning =
        "短信存储即将占满 (已用 9/10)，新短信可能无法接收：请删除旧短信或开启 "
        "delete_after_forward。";
    c.store(stored_pdus(kSender, "ninth", 9));
    std::string log = c.pass();
    EXPECT_EQ(occurrences(log, warning + "\n"), 1u) << log;
    // The notice carries the warning until a message replaces it.
    EXPECT_EQ(read_file(c.settings.notice_path).find(warning + "\n6\n#81D3FF"), 0u);
    EXPECT_EQ(c.pass().find(warning), std::string::npos);
    // Below the mark and back: warned again.
    ASSERT_TRUE(c.sim->remove(0));
    ASSERT_TRUE(c.sim->remove(1));
    c.pass();
    c.store(stored_pdus(kSender, "tenth", 10));
    c.store(stored_pdus(kSender, "eleventh", 11));
    EXPECT_NE(c.pass().find("短信存储即将占满 (已用 9/10)"), std::string::npos);

    // With deletion on, no warning.
    cycle d;
    ASSERT_TRUE(d.sim);
    d.sim->set_capacity(2);
    d.settings.delete_after_forward = true;
    d.start();
    d.store(stored_pdus(kSender, "m", 1));
    d.store(stored_pdus(kSender, "n", 2));
    EXPECT_EQ(d.pass().find("短信存储即将占满"), std::string::npos);
}

TEST(PollCycle, FailedPassesKeepTheState) {
    cycle c;
    ASSERT_TRUE(c.sim);
    c.store(stored_pdus(kSender, "seen", 1), SIM_STAT_REC_READ);
    c.start();
    c.pass();
    c.store(stored_pdus(kSender, "new", 2));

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
    EXPECT_EQ(c.pushed, std::vector<std::string>{forwarded_text(kShown, "new", 2, 1)});
}

TEST(PollCycle, HealthNoticesGoToTheTargetsThatAskForThem) {
    cycle c;
    ASSERT_TRUE(c.sim);
    ASSERT_TRUE(c.sim->link_port(c.dir.file("modem")));
    c.settings.port = c.dir.file("modem");
    poll_target phone;
    phone.name = "phone";
    phone.notify_health = true;
    phone.rules.keywords = {"nothing a notice says"};  // rules are for messages
    poll_target bank;
    bank.name = "bank";
    c.settings.targets = {phone, bank};
    c.start();
    c.store(stored_pdus(kSender, "seen", 1), SIM_STAT_REC_READ);
    c.pass();
    // All well: the SIM and the LTE registration, nothing more.
    c.sim->clear_history();
    c.pass();
    const std::vector<std::string> asked = c.sim->commands();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "AT+CPIN?"), 1) << asked.size();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "AT+CEREG?"), 1);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "AT+CREG?"), 0);
    EXPECT_TRUE(c.pushed.empty());

    const std::string head = std::string("发件人: pellwick\n内容: ");
    struct fault {
        const char* what;
        std::function<void(modem_sim&, bool)> set;
        int64_t lasts;
        std::string raised;
        std::string over;
    } faults[] = {
        {"sim",
         [](modem_sim& s, bool on) { s.set_sim_card(on ? sim_card::absent : sim_card::ready); }, 0,
         "SIM卡未插入或已锁定，无法接收短信。", "SIM卡已恢复就绪。"},
        {"registration", [](modem_sim& s, bool on) { s.set_registration_lost(on ? 2 : -1); },
         10 * kMinuteMs, "已超过10分钟未注册到移动网络，无法接收短信。", "已重新注册到移动网络。"},
        {"port", [](modem_sim& s, bool on) { s.set_unplugged(on); }, 5 * kMinuteMs,
         "调制解调器端口 " + c.settings.port + " 已消失超过5分钟，无法接收短信。",
         "调制解调器端口 " + c.settings.port + " 已恢复。"},
    };
    for (const fault& f : faults) {
        SCOPED_TRACE(f.what);
        f.set(*c.sim, true);
        std::string log;
        std::vector<std::string> all = c.passes_for(f.lasts + 3 * POLL_INTERVAL_MS, &log);
        ASSERT_EQ(all.size(), 1u) << log;
        EXPECT_EQ(all[0].rfind(head + f.raised + "\n时间: ", 0), 0u) << all[0];
        EXPECT_EQ(occurrences(log, "状态提醒: " + f.raised + "\n"), 1u) << log;
        // A restart in the middle tells nothing again.
        c.start();
        f.set(*c.sim, false);
        log.clear();
        all = c.passes_for(3 * POLL_INTERVAL_MS, &log);
        ASSERT_EQ(all.size(), 1u) << log;
        EXPECT_EQ(all[0].rfind(head + f.over + "\n时间: ", 0), 0u) << all[0];
        EXPECT_EQ(c.pushed_to, std::vector<std::string>{});  // the last pass posted nothing
    }
    // The storage: from the count the pass reads anyway.
    c.sim->set_capacity(1);
    EXPECT_NE(c.pass().find("状态提醒: 短信存储已用 1/1，新短信可能无法接收。\n"),
              std::string::npos);
    EXPECT_EQ(c.pushed_to, std::vector<std::string>{"phone"});
    EXPECT_TRUE(c.pass().find("状态提醒") == std::string::npos);

    // No target asks: the modem is not asked either.
    cycle d;
    ASSERT_TRUE(d.sim);
    d.start();
    d.sim->set_sim_card(sim_card::absent);
    d.pass();
    const std::vector<std::string> quiet = d.sim->commands();
    EXPECT_EQ(std::count(quiet.begin(), quiet.end(), "AT+CPIN?"), 0);
    EXPECT_TRUE(d.pushed.empty());
}
