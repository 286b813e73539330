// The list operations of a polling pass: joining long messages for forwarding and before saving
// (reference and sender together), and the text layouts of a forwarded message.
#include "sms_merge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_fixture.h"

namespace {

constexpr int64_t kT0 = 1715603690;  // 2024-05-13 12:34:50 UTC

}  // namespace

TEST(SmsMerge, CollectPartsForForwarding) {
    const std::string a = "10086";
    const std::string b = "95588";
    std::vector<sms_record> twelve;
    std::string first_ten;
    for (int k = 12; k >= 1; k--) {
        std::string text = "<" + std::to_string(k) + ">";
        twelve.push_back(part_record(k, a, 9, k, 12, text, kT0 + k));
    }
    for (int k = 1; k <= 10; k++) first_ten += "<" + std::to_string(k) + ">";
    std::string long_text(255, 'x');

    struct {
        const char* what;
        std::vector<sms_record> records;
        int32_t ref;
        std::string sender;
        std::optional<std::string> text;
        int64_t time;
    } cases[] = {
        {"out of order, part 1's time",
         {part_record(5, a, 7, 3, 3, "C", kT0 + 3), part_record(6, a, 7, 1, 3, "A", kT0 + 1),
          part_record(7, a, 7, 2, 3, "B", kT0 + 2)},
         7,
         a,
         "ABC",
         kT0 + 1},
        {"twelve parts join parts 1 to 10", twelve, 9, a, first_ten, kT0 + 1},
        {"another sender's part with the same reference stays out",
         {part_record(1, a, 7, 1, 2, "mine-1 ", kT0),
          part_record(2, b, 7, 2, 2, "theirs-2", kT0 + 5),
          part_record(3, b, 7, 1, 2, "theirs-1 ", kT0 + 4),
          part_record(4, a, 7, 2, 2, "mine-2", kT0 + 1)},
         7,
         b,
         "theirs-1 theirs-2",
         kT0 + 4},
        {"without part 1 the earliest part gives the time",
         {part_record(1, a, 3, 3, 3, "C", kT0 + 30), part_record(2, a, 3, 2, 3, "B", kT0 + 20)},
         3,
         a,
         "BC",
         kT0 + 20},
        {"no part of the reference", {part_record(1, a, 3, 1, 2, "x", kT0)}, 4, a, std::nullopt, 0},
        {"cut at 2047 bytes",
         {part_record(1, a, 1, 1, 9, long_text, 1), part_record(1, a, 1, 2, 9, long_text, 1),
          part_record(1, a, 1, 3, 9, long_text, 1), part_record(1, a, 1, 4, 9, long_text, 1),
          part_record(1, a, 1, 5, 9, long_text, 1), part_record(1, a, 1, 6, 9, long_text, 1),
          part_record(1, a, 1, 7, 9, long_text, 1), part_record(1, a, 1, 8, 9, long_text, 1),
          part_record(1, a, 1, 9, 9, long_text, 1)},
         1,
         a,
         std::string(2047, 'x'),
         1},
    };
    for (const auto& c : cases) {
        int64_t time = -1;
        EXPECT_EQ(sms_collect_parts(list_of(c.records), c.ref, c.sender, time), c.text) << c.what;
        EXPECT_EQ(time, c.time) << c.what;
    }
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
        {"a part above its total is never saved, yet heads its group",
         {part_record(6, a, 2, 4, 3, "stray", kT0 + 4), part_record(7, a, 2, 1, 3, "p1 ", kT0 + 1),
          part_record(8, a, 2, 2, 3, "p2", kT0 + 2)},
         {{6, a, kT0 + 4, "p1 p2"}}},
        {"a lone part outside its total gives nothing",
         {part_record(6, a, 2, 4, 3, "stray", kT0), whole_record(1, a, "w", kT0)},
         {{1, a, kT0, "w"}}},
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
