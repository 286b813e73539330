// The forwarder's texts of a listing: long messages joined before saving
// (by the modem layer's grouping), gaps marked, and the layouts of a
// forwarded message.
#include "sms_merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_fixture.h"

namespace {

constexpr int64_t kT0 = 1715603690;  // 2024-05-13 12:34:50 UTC

}  // namespace

TEST(SmsMerge, JoinedTextsMarkEachMissingPart) {
    const std::string one = "one ";
    const std::string three = "three";
    const std::string cjk = "三";
    struct {
        const char* what;
        std::vector<const std::string*> texts;
        std::string joined;
    } cases[] = {
        {"all present", {&one, &three}, "one three"},
        {"the middle missing", {&one, nullptr, &three}, "one [缺第2/3段]three"},
        {"only the last present", {nullptr, nullptr, &cjk}, "[缺第1/3段][缺第2/3段]三"},
    };
    for (const auto& c : cases) EXPECT_EQ(sms_join_parts(c.texts), c.joined) << c.what;
    EXPECT_EQ(sms_late_mark(2, 3), "[补第2/3段]");

    // Cut at 2047 bytes on a character boundary.
    std::string long_text;
    for (int i = 0; i < 400; i++) long_text += "长";
    const std::string joined = sms_join_parts({&long_text, &long_text});
    EXPECT_EQ(joined.size(), 2046u);
}

TEST(SmsMerge, MergeJoinsEachLongMessageOnce) {
    const std::string a = "10086";
    const std::string b = "95588";
    struct expected {
        int32_t index;
        std::string sender;
        int64_t time;
        std::string content;
    };
    struct {
        const char* what;
        std::vector<sms_record> records;
        std::vector<expected> out;
    } cases[] = {
        {"three parts and a whole message",
         {part_record(0, a, 5, 1, 3, "one ", kT0), whole_record(1, b, "single", kT0 + 9),
          part_record(2, a, 5, 2, 3, "two ", kT0 + 1),
          part_record(3, a, 5, 3, 3, std::string(300, 'z'), kT0)},
         {{0, a, kT0, "one two " + std::string(247, 'z')}, {1, b, kT0 + 9, "single"}}},
        {"parts listed 2, 1 take part 2's index, sender and time",
         {part_record(4, a, 8, 2, 2, "second", kT0 + 2),
          part_record(3, a, 8, 1, 2, "first ", kT0 + 1)},
         {{4, a, kT0 + 2, "first second"}}},
        {"a part numbered above its total is a message of its own, never lost",
         {part_record(6, a, 2, 4, 3, "stray", kT0 + 4), part_record(7, a, 2, 1, 3, "p1 ", kT0 + 1),
          part_record(8, a, 2, 2, 3, "p2", kT0 + 2)},
         {{6, a, kT0 + 4, "stray"}, {7, a, kT0 + 1, "p1 p2"}}},
        {"a reference used again: two parts numbered 1 are two messages",
         {part_record(1, a, 9, 1, 2, "old1 ", kT0), part_record(2, a, 9, 2, 2, "old2", kT0),
          part_record(3, a, 9, 1, 2, "new1 ", kT0 + 60),
          part_record(4, a, 9, 2, 2, "new2", kT0 + 60)},
         {{1, a, kT0, "old1 old2"}, {3, a, kT0 + 60, "new1 new2"}}},
        {"two senders with one reference stay two messages",
         {part_record(1, a, 7, 1, 2, "a1 ", kT0), part_record(2, b, 7, 1, 2, "b1 ", kT0 + 5),
          part_record(3, a, 7, 2, 2, "a2", kT0 + 1), part_record(4, b, 7, 2, 2, "b2", kT0 + 6)},
         {{1, a, kT0, "a1 a2"}, {2, b, kT0 + 5, "b1 b2"}}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        sms_list merged = sms_list_merge(list_of(c.records));
        ASSERT_EQ(merged.records.size(), c.out.size()) << c.what;
        for (size_t i = 0; i < c.out.size(); i++) {
            const sms_record& r = merged.records[i];
            EXPECT_EQ(r.index, c.out[i].index) << c.what;
            EXPECT_EQ(r.sender, c.out[i].sender) << c.what;
            EXPECT_EQ(r.timestamp, c.out[i].time) << c.what;
            EXPECT_EQ(r.content, c.out[i].content) << c.what;
            EXPECT_EQ(r.ref, 0) << c.what;
            EXPECT_EQ(r.total, 1) << c.what;
            EXPECT_EQ(r.part, 1) << c.what;
        }
    }
}

TEST(SmsMerge, MessageTextLayouts) {
    EXPECT_EQ(sms_format(whole_record(3, "10086", "余额\n不足", kT0)),
              "发件人: 10086\n内容: 余额\n不足\n时间: 2024-05-13 12:34:50\n编号: 3");
    EXPECT_EQ(sms_format(part_record(4, "10086", 7, 2, 3, "B", 0)),
              "发件人: 10086\n内容: B\n时间: 1970-01-01 00:00:00\n编号: 4 (长短信 2/3)");
    // A text that fills the buffer is cut on a character boundary.
    std::string text;
    for (int i = 0; i < 700; i++) text += "短";
    std::string formatted = sms_format_text("1", text, kT0, 1);
    EXPECT_LE(formatted.size(), SMS_MESSAGE_MAX);
    EXPECT_GT(formatted.size(), SMS_MESSAGE_MAX - 3);
    EXPECT_EQ(formatted.compare(formatted.size() - 3, 3, "短"), 0);
}
