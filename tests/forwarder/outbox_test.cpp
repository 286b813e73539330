// What the forwarder owes, on a clock the test turns: the pause after each
// failed post, the order of posting, the bounds and the 72-hour wait, and
// parked targets.
#include "outbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int64_t kStart = 5000000;  // any running time

outbox_entry message(const std::string& text) {
    outbox_entry e;
    e.text = text;
    return e;
}

std::vector<std::string> texts(const std::vector<outbox_entry>& entries) {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const outbox_entry& e : entries) out.push_back(e.text);
    return out;
}

}  // namespace

TEST(Outbox, ThePauseAfterAFailureDoublesUpToTwoMinutes) {
    outbox box;
    outbox_target& target = outbox_target_named(box, OUTBOX_MAIN_TARGET);
    outbox_add(box, OUTBOX_MAIN_TARGET, message("a"), kStart);
    int64_t now = kStart;
    std::vector<int64_t> pauses;
    for (int i = 0; i < 7; i++) {
        outbox_entry* e = outbox_next(box, target, now);
        ASSERT_NE(e, nullptr) << i;
        const int64_t pause = outbox_failed(box, target, e->id, now);
        pauses.push_back(pause);
        EXPECT_EQ(outbox_next(box, target, now + pause - 1), nullptr) << "too early, " << i;
        now += pause;
    }
    EXPECT_EQ(pauses, (std::vector<int64_t>{13000, 26000, 52000, 104000, 120000, 120000, 120000}));
    EXPECT_EQ(box.entries.front().tries, 7);
    // A post taken: the next may follow at once.
    outbox_served(target);
    EXPECT_NE(outbox_next(box, target, now), nullptr);
    EXPECT_EQ(outbox_failed(box, target, box.entries.front().id, now), OUTBOX_BACKOFF_FIRST_MS);
}

TEST(Outbox, AMessageTheServiceRefusesHoldsNoOtherBack) {
    outbox box;
    outbox_target& target = outbox_target_named(box, OUTBOX_MAIN_TARGET);
    for (const char* t : {"first", "second", "third"}) {
        outbox_add(box, OUTBOX_MAIN_TARGET, message(t), kStart);
    }
    outbox_add(box, "elsewhere", message("another target's"), kStart);
    std::vector<std::string> order;
    int64_t now = kStart;
    for (int i = 0; i < 4; i++) {
        outbox_entry* e = outbox_next(box, target, now);
        ASSERT_NE(e, nullptr);
        order.push_back(e->text);
        now += outbox_failed(box, target, e->id, now);
    }
    // Oldest first, then the one tried longest ago: never only the first.
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "third", "first"}));
    outbox_entry taken;
    ASSERT_TRUE(outbox_take(box, box.entries[1].id, taken));
    EXPECT_EQ(taken.text, "second");
    EXPECT_FALSE(outbox_take(box, taken.id, taken));
    EXPECT_EQ(outbox_owed(box, OUTBOX_MAIN_TARGET), 2u);
    EXPECT_EQ(outbox_owed(box, "elsewhere"), 1u);

    // Parked, nothing goes, however long it waits; served again, at once.
    target.parked = "pushplus_token";
    EXPECT_EQ(outbox_next(box, target, now + OUTBOX_BACKOFF_MAX_MS), nullptr);
    outbox_unpark(target);
    EXPECT_NE(outbox_next(box, target, now - OUTBOX_BACKOFF_MAX_MS), nullptr);
}

TEST(Outbox, BeyondItsBoundsTheOldestIsGivenUp) {
    outbox box;
    std::vector<std::string> given_up;
    for (size_t i = 0; i < OUTBOX_ENTRIES_MAX + 2; i++) {
        for (const outbox_entry& e :
             outbox_add(box, OUTBOX_MAIN_TARGET, message("m" + std::to_string(i)), kStart)) {
            given_up.push_back(e.text);
        }
    }
    EXPECT_EQ(given_up, (std::vector<std::string>{"m0", "m1"}));
    EXPECT_EQ(box.entries.size(), OUTBOX_ENTRIES_MAX);
    EXPECT_EQ(box.entries.front().text, "m2");

    // By bytes: texts of a third of the bound each make room for three.
    outbox bytes;
    const std::string third(OUTBOX_TEXT_BYTES_MAX / 3 - 1, 'x');
    std::vector<std::string> gone;
    for (int i = 0; i < 4; i++) {
        gone = texts(
            outbox_add(bytes, OUTBOX_MAIN_TARGET, message(third + std::to_string(i)), kStart));
    }
    EXPECT_EQ(gone, (std::vector<std::string>{third + "0"}));
    EXPECT_EQ(bytes.entries.size(), 3u);
    // A message larger than the bound is never the one given up for itself.
    EXPECT_EQ(outbox_add(bytes, OUTBOX_MAIN_TARGET,
                         message(std::string(OUTBOX_TEXT_BYTES_MAX + 1, 'y')), kStart)
                  .size(),
              3u);
    EXPECT_EQ(bytes.entries.size(), 1u);
}

TEST(Outbox, AMessageWaitsSeventyTwoHoursAndNoLonger) {
    outbox box;
    outbox_add(box, OUTBOX_MAIN_TARGET, message("old"), kStart);
    outbox_add(box, OUTBOX_MAIN_TARGET, message("newer"), kStart + 60000);
    EXPECT_TRUE(outbox_expired(box, kStart + OUTBOX_WAIT_MS - 1).empty());
    EXPECT_EQ(texts(outbox_expired(box, kStart + OUTBOX_WAIT_MS)), std::vector<std::string>{"old"});
    EXPECT_EQ(texts(box.entries), std::vector<std::string>{"newer"});
}
