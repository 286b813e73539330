// What a listing brings, listing by listing on records alone: the first
// run's rule, a reference used again, parts that arrive across listings or
// never, late parts, and which handled identities are kept.
#include "sms_intake.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_fixture.h"
#include "sms_cache.h"
#include "sms_merge.h"

namespace {

constexpr int64_t kT0 = 1715603690;  // 2024-05-13 12:34:50 as the clock shows it
const std::string kSender = "13900000001";

sms_record read(sms_record r) {
    r.stat = 1;
    return r;
}

sms_record unread(sms_record r) {
    r.stat = 0;
    return r;
}

struct listings {
    forwarder_state state;
    int64_t now = 1000;
    std::string log;

    // The texts owed for this listing (whole as listed: complete).
    std::vector<std::string> take(const std::vector<sms_record>& records, bool first_run = false) {
        sms_list list = list_of(records);
        list.complete = true;
        testing::internal::CaptureStdout();
        intake in = sms_intake(list, state, now, first_run);
        log = testing::internal::GetCapturedStdout();
        return texts(in);
    }
    std::vector<std::string> overdue() {
        testing::internal::CaptureStdout();
        intake in = sms_overdue_parts(state, now);
        log = testing::internal::GetCapturedStdout();
        return texts(in);
    }
    static std::vector<std::string> texts(const intake& in) {
        std::vector<std::string> out;
        for (const outbox_entry& m : in.messages) out.push_back(m.text);
        return out;
    }
};

std::string whole_text(const std::string& text, int64_t time, int index) {
    return sms_format_text(kSender, text, time, index);
}

}  // namespace

TEST(SmsIntake, TheFirstRunOwesOnlyWhatNobodyHasRead) {
    listings l;
    const std::vector<sms_record> storage = {
        read(whole_record(0, kSender, "read long ago", kT0)),
        unread(whole_record(1, kSender, "arrived while nobody looked", kT0 + 60)),
        // A long message counts as unread when any of its parts is.
        read(part_record(2, kSender, 5, 1, 2, "part one ", kT0)),
        unread(part_record(3, kSender, 5, 2, 2, "part two", kT0)),
    };
    EXPECT_EQ(l.take(storage, true),
              (std::vector<std::string>{whole_text("part one part two", kT0, 2),
                                        whole_text("arrived while nobody looked", kT0 + 60, 1)}));
    // Afterwards every message is handled, read or not.
    EXPECT_TRUE(l.take(storage).empty());
    EXPECT_EQ(l.state.seen.size(), 4u);
}

TEST(SmsIntake, AReferenceUsedAgainIsANewMessage) {
    listings l;
    const std::vector<sms_record> old = {part_record(0, kSender, 77, 1, 2, "old one ", kT0),
                                         part_record(1, kSender, 77, 2, 2, "old two", kT0)};
    EXPECT_EQ(l.take(old), std::vector<std::string>{whole_text("old one old two", kT0, 0)});
    std::vector<sms_record> storage = old;
    storage.push_back(part_record(2, kSender, 77, 1, 2, "new one ", kT0 + 7200));
    storage.push_back(part_record(3, kSender, 77, 2, 2, "new two", kT0 + 7200));
    EXPECT_EQ(l.take(storage),
              std::vector<std::string>{whole_text("new one new two", kT0 + 7200, 2)});
    EXPECT_EQ(l.log, "跳过长短信分片 (ref=77, part=2/2) - 已处理过\n");
}

TEST(SmsIntake, MissingPartsAreWaitedForThenMarked) {
    listings l;
    // Parts 1 and 3 of three: nothing is owed yet, the texts are kept.
    std::vector<sms_record> storage = {part_record(4, kSender, 9, 3, 3, "three", kT0 + 2),
                                       part_record(5, kSender, 9, 1, 3, "one ", kT0)};
    EXPECT_TRUE(l.take(storage).empty());
    EXPECT_EQ(l.log, "长短信分段未到齐 (ref=9, 已到2/3段)，等待其余分段。\n");
    l.now += SMS_PART_WAIT_MS - 1;
    EXPECT_TRUE(l.overdue().empty());
    // Deleted from the storage meanwhile: the record still has the texts.
    EXPECT_TRUE(l.take({}).empty());
    l.now += 1;
    EXPECT_EQ(l.overdue(), std::vector<std::string>{whole_text("one [缺第2/3段]three", kT0, 5)});
    EXPECT_EQ(l.log, "长短信等待分段超时 (ref=9, 已到2/3段)，标明缺失的分段后转发。\n");
    EXPECT_TRUE(l.overdue().empty());

    // Part 2 comes after all: alone, labelled as that part of the message.
    EXPECT_EQ(l.take({part_record(6, kSender, 9, 2, 3, "two ", kT0 + 1)}),
              std::vector<std::string>{"发件人: " + kSender +
                                       "\n内容: [补第2/3段]two \n时间: 2024-05-13 12:34:51\n"
                                       "编号: 6 (长短信 2/3)"});
    EXPECT_EQ(l.log, "收到长短信迟到的分段 (ref=9, part=2/3)，单独转发。\n");
    EXPECT_TRUE(l.state.partials.empty()) << "every part is in: nothing more to wait for";
}

TEST(SmsIntake, APartAListingLaterCompletesItsMessageOnce) {
    listings l;
    std::vector<sms_record> storage = {part_record(0, kSender, 3, 1, 2, "first ", kT0)};
    EXPECT_TRUE(l.take(storage).empty());
    l.now += 13000;
    storage.push_back(part_record(1, kSender, 3, 2, 2, "second", kT0 + 1));
    EXPECT_EQ(l.take(storage), std::vector<std::string>{whole_text("first second", kT0, 0)});
    EXPECT_EQ(l.log, "长短信分段已到齐 (ref=3, 共2段)。\n");
    l.now += SMS_PART_WAIT_MS;
    EXPECT_TRUE(l.overdue().empty());
    EXPECT_TRUE(l.take(storage).empty());

    // A part whose message was sent whole before and is still stored, yet
    // nothing waits for it any more (a second copy the network sent): alone.
    listings m;
    storage = {part_record(0, kSender, 4, 1, 3, "a", kT0),
               part_record(1, kSender, 4, 2, 3, "b", kT0),
               part_record(2, kSender, 4, 3, 3, "c", kT0)};
    EXPECT_EQ(m.take(storage).size(), 1u);
    storage.erase(storage.begin() + 1);
    storage.push_back(part_record(5, kSender, 4, 2, 3, "b again", kT0));
    EXPECT_EQ(m.take(storage).size(), 1u);
    EXPECT_NE(m.log.find("part=2/3"), std::string::npos) << m.log;
}

TEST(SmsIntake, HandledIdentitiesOutliveAListingThatShowsNothing) {
    listings l;
    std::vector<sms_record> storage;
    storage.reserve(3);
    for (int i = 0; i < 3; i++) {
        storage.push_back(whole_record(i, kSender, "m" + std::to_string(i), kT0 + i));
    }
    EXPECT_EQ(l.take(storage).size(), 3u);
    // A SIM not ready: an empty, whole listing. Nothing is forgotten, and
    // nothing is owed again when the storage shows up.
    l.now += 60000;
    EXPECT_TRUE(l.take({}).empty());
    l.now += 60000;
    EXPECT_TRUE(l.take(storage).empty());

    // Gone for good: forgotten after a week of running time, not before.
    EXPECT_TRUE(l.take({storage[0]}).empty());
    l.now += SMS_SEEN_FORGET_MS - 1;
    l.take({storage[0]});
    EXPECT_EQ(l.state.seen.size(), 3u);
    l.now += 1;
    l.take({storage[0]});
    ASSERT_EQ(l.state.seen.size(), 1u);
    EXPECT_EQ(l.state.seen[0].id, sms_identity(storage[0]));

    // Beyond the bound the longest gone go first; those still stored stay.
    listings b;
    std::vector<sms_record> many;
    for (size_t i = 0; i < SMS_SEEN_MAX + 5; i++) {
        many.push_back(
            whole_record(static_cast<int32_t>(i), kSender, "n" + std::to_string(i), kT0));
    }
    b.take(many);
    EXPECT_EQ(b.state.seen.size(), SMS_SEEN_MAX + 5) << "all stored: all kept";
    b.now += 1000;
    b.take({many.begin() + 2, many.end()});  // the first two deleted
    b.now += 1000;
    b.take({many.begin() + 10, many.end()});  // eight more
    EXPECT_EQ(b.state.seen.size(), SMS_SEEN_MAX);
    for (size_t i = 0; i < 2; i++) EXPECT_EQ(seen_at(b.state, sms_identity(many[i])), nullptr);
    for (size_t i = 10; i < many.size(); i++) {
        EXPECT_NE(seen_at(b.state, sms_identity(many[i])), nullptr) << i;
    }
}

TEST(SmsIntake, OnlyPartsCarriedWholeAreDeletedAfterADelivery) {
    listings l;
    // Twelve parts of 67 Chinese characters (201 bytes each) do not fit the
    // 2047 bytes of a message: the text is cut within the eleventh, and the
    // parts from there on are not among those to delete.
    std::vector<sms_record> storage;
    std::string chunk;
    for (int i = 0; i < 67; i++) chunk += "长";
    for (int k = 1; k <= 12; k++) storage.push_back(part_record(k, kSender, 2, k, 12, chunk, kT0));
    sms_list list = list_of(storage);
    list.complete = true;
    testing::internal::CaptureStdout();
    intake in = sms_intake(list, l.state, l.now, false);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(in.messages.size(), 1u);
    EXPECT_LE(in.messages[0].text.size(), SMS_MESSAGE_MAX);
    std::vector<uint64_t> carried;
    carried.reserve(10);
    for (int k = 0; k < 10; k++) carried.push_back(sms_identity(storage[static_cast<size_t>(k)]));
    EXPECT_EQ(in.messages[0].parts, carried);
}
