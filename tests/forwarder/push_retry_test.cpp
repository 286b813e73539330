// The retry queue of failed pushes: each outcome and its log line, the file
// that carries the queue over a restart, and its bounds.
#include "push_retry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "push_channels.h"
#include "test_support.h"

namespace {

// A push that fails while fails > 0 and records what it was given.
struct fake_push {
    int fails = 0;
    std::vector<std::string> posted;
    push_function fn() {
        return [this](const std::string& text) {
            posted.push_back(text);
            if (fails == 0) return 0;
            fails--;
            return -1;
        };
    }
};

template <typename F>
std::string logged(F f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

}  // namespace

TEST(PushRetry, EachOutcomeIsLoggedAndTheQueueOutlivesARestart) {
    temp_dir dir;
    const std::string path = dir.file("retry");
    const std::string text = "发件人: 1\n内容: \"quoted\" {braces} \\ \n编号: 1";
    fake_push push;

    retry_queue q = retry_load(path, 2);
    EXPECT_EQ(logged([&] { retry_add(q, text); }), "推送失败，将在之后的轮次重试 (最多2次)。\n");
    EXPECT_TRUE(exists(path));

    push.fails = 5;
    EXPECT_EQ(logged([&] { retry_pass(q, push.fn()); }),
              "重试推送 (第1/2次)...\n重试推送失败，剩余1次。\n");

    // A restart reads the queue back with its count.
    retry_queue again = retry_load(path, 2);
    ASSERT_EQ(again.entries.size(), 1u);
    EXPECT_EQ(again.entries[0].text, text);
    EXPECT_EQ(again.entries[0].done, 1);
    EXPECT_EQ(logged([&] { retry_pass(again, push.fn()); }),
              "重试推送 (第2/2次)...\n重试2次后仍推送失败，放弃该短信。\n");
    EXPECT_TRUE(again.entries.empty());
    EXPECT_FALSE(exists(path));
    EXPECT_EQ(push.posted, (std::vector<std::string>{text, text}));

    // Taken on a later post.
    push.fails = 0;
    logged([&] { retry_add(again, "second"); });
    EXPECT_EQ(logged([&] { retry_pass(again, push.fn()); }),
              "重试推送 (第1/2次)...\n重试推送成功。\n");
    EXPECT_FALSE(exists(path));

    // Nothing to do: nothing is posted.
    push.posted.clear();
    EXPECT_EQ(logged([&] { retry_pass(again, push.fn()); }), "");
    EXPECT_TRUE(push.posted.empty());
}

TEST(PushRetry, BoundsAndSettings) {
    temp_dir dir;
    const std::string path = dir.file("retry");

    retry_queue off = retry_load(path, 0);
    EXPECT_EQ(logged([&] { retry_add(off, "x"); }), "");
    EXPECT_FALSE(exists(path));

    // A service that stays down: the oldest give way.
    retry_queue q = retry_load(path, 3);
    std::string log = logged([&] {
        for (size_t i = 0; i <= PUSH_RETRY_ENTRIES_MAX; i++) retry_add(q, "m" + std::to_string(i));
    });
    EXPECT_NE(log.find("重试队列已满，放弃最早的一条短信。\n"), std::string::npos);
    ASSERT_EQ(q.entries.size(), PUSH_RETRY_ENTRIES_MAX);
    EXPECT_EQ(q.entries.front().text, "m1");
    EXPECT_EQ(retry_load(path, 3).entries.size(), PUSH_RETRY_ENTRIES_MAX);

    // Fewer tries than before: entries that used them are gone, also from the file.
    write_file(path, R"({"retry":[{"done":2,"text":"spent"},{"done":0,"text":"kept"}]})");
    retry_queue lower = retry_load(path, 2);
    ASSERT_EQ(lower.entries.size(), 1u);
    EXPECT_EQ(lower.entries[0].text, "kept");
    EXPECT_EQ(retry_load(path, 10).entries.size(), 1u);

    // Retries switched off: the queue file goes.
    EXPECT_TRUE(retry_load(path, 0).entries.empty());
    EXPECT_FALSE(exists(path));

    for (const char* bad : {"", "not json", R"({"retry":[{"text":"no count"}]})", "[1,2]"}) {
        write_file(path, bad);
        EXPECT_TRUE(retry_load(path, 3).entries.empty()) << bad;
    }
}

TEST(PushRetry, ARefusalThatCannotHealLeavesTheQueue) {
    temp_dir dir;
    const std::string path = dir.file("retry");
    retry_queue q = retry_load(path, 3);
    logged([&] {
        retry_add(q, "wrong token");
        retry_add(q, "network down");
    });
    int calls = 0;
    push_function push = [&](const std::string& text) {
        calls++;
        return text == "wrong token" ? PUSH_REFUSED_FOR_GOOD : -1;
    };
    // The channel has already named the setting; the queue adds no line of its own.
    EXPECT_EQ(logged([&] { retry_pass(q, push); }),
              "重试推送 (第1/3次)...\n重试推送 (第1/3次)...\n重试推送失败，剩余2次。\n");
    ASSERT_EQ(q.entries.size(), 1u);
    EXPECT_EQ(q.entries[0].text, "network down");
    EXPECT_EQ(retry_load(path, 3).entries.size(), 1u);
    EXPECT_EQ(calls, 2);
}

// A service that holds every request until its deadline: the retries of one
// pass stop at their time budget, and the rest keep their tries for the next.
TEST(PushRetry, APassStopsAtItsTimeBudget) {
    temp_dir dir;
    retry_queue q = retry_load(dir.file("retry"), 3);
    logged([&] {
        for (const char* t : {"a", "b", "c"}) retry_add(q, t);
    });
    int64_t clock = 0;
    std::vector<std::string> posted;
    push_function slow = [&](const std::string& text) {
        posted.push_back(text);
        clock += 30000;
        return -1;
    };
    std::string log = logged([&] { retry_pass(q, slow, 60000, [&] { return clock; }); });
    EXPECT_EQ(posted, (std::vector<std::string>{"a", "b"}));
    EXPECT_NE(log.find("重试时间已用完，其余1条短信留待下一轮。\n"), std::string::npos) << log;
    ASSERT_EQ(q.entries.size(), 3u);
    EXPECT_EQ(q.entries[0].text, "c");
    EXPECT_EQ(q.entries[0].done, 0);
    EXPECT_EQ(retry_load(dir.file("retry"), 3).entries.size(), 3u);
    // Its turn comes first in the next pass.
    posted.clear();
    logged([&] { retry_pass(q, slow, 60000, [&] { return clock; }); });
    EXPECT_EQ(posted, (std::vector<std::string>{"c", "a"}));
}
