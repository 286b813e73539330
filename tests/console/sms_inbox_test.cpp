// The inbox on its own: joining listed entries into messages, the JSON the
// console answers, and recognising the storage commands and their index
// lists before anything reaches the modem.
#include "sms_inbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sms_storage.h"

namespace {

constexpr int64_t kNoon = 1715601600;  // 2024-05-13 12:00:00 as the clock shows it

sms_entry part(int32_t index, const std::string& sender, int32_t ref, int32_t total,
               int32_t part_no, const std::string& text, int64_t stamp = kNoon, int stat = 1) {
    sms_entry e;
    e.index = index;
    e.stat = stat;
    e.decoded = true;
    e.record.index = index;
    e.record.address = sender;
    e.record.sender = sender;
    e.record.timestamp = stamp;
    e.record.zone_quarters = 32;
    e.record.content = text;
    e.record.ref = ref;
    e.record.total = total;
    e.record.part = part_no;
    return e;
}

sms_entry whole(int32_t index, const std::string& sender, const std::string& text,
                int64_t stamp = kNoon, int stat = 1) {
    return part(index, sender, 0, 1, 1, text, stamp, stat);
}

sms_entry broken(int32_t index, const std::string& line) {
    sms_entry e;
    e.index = index;
    e.stat = 0;
    e.pdu = line;
    return e;
}

}  // namespace

TEST(InboxJoin, LongMessagesAreJoinedByReferenceAndSender) {
    const std::string a = "+8613900000001";
    const std::string b = "+8613900000002";
    const std::vector<sms_entry> entries = {
        part(4, a, 7, 3, 3, "three", kNoon + 2),
        part(2, a, 7, 3, 1, "one", kNoon, 0),
        whole(9, a, "alone", kNoon - 60),
        part(3, a, 7, 3, 2, "two", kNoon + 1),
        // Same reference, another sender: a message of its own, incomplete.
        part(5, b, 7, 2, 2, "b-two", kNoon - 120),
        broken(6, "ZZ"),
        // Part 1 twice: the reference used again starts a second message.
        part(10, a, 7, 3, 1, "again", kNoon - 30),
        // A part number outside 1..total stands alone.
        part(11, b, 9, 2, 3, "stray", kNoon - 200),
    };
    const std::vector<inbox_message> got = inbox_join(entries);
    ASSERT_EQ(got.size(), 6u);

    EXPECT_EQ(got[0].indices, (std::vector<int32_t>{2, 3, 4}));
    EXPECT_EQ(got[0].text, "onetwothree");
    EXPECT_EQ(got[0].sender, a);
    EXPECT_EQ(got[0].timestamp, kNoon);  // part 1's time
    EXPECT_EQ(got[0].parts, 3);
    EXPECT_EQ(got[0].total, 3);
    EXPECT_TRUE(got[0].missing.empty());
    EXPECT_TRUE(got[0].unread);  // part 1 was listed unread

    EXPECT_EQ(got[1].indices, (std::vector<int32_t>{10}));
    EXPECT_EQ(got[1].text, std::string("again") + INBOX_GAP_TEXT + INBOX_GAP_TEXT);
    EXPECT_EQ(got[1].missing, (std::vector<int>{2, 3}));
    EXPECT_EQ(got[1].parts, 1);

    EXPECT_EQ(got[2].text, "alone");
    EXPECT_FALSE(got[2].unread);

    EXPECT_EQ(got[3].indices, (std::vector<int32_t>{5}));
    EXPECT_EQ(got[3].sender, b);
    EXPECT_EQ(got[3].text, std::string(INBOX_GAP_TEXT) + "b-two");
    EXPECT_EQ(got[3].missing, (std::vector<int>{1}));
    EXPECT_EQ(got[3].timestamp, kNoon - 120);  // the first part present

    EXPECT_EQ(got[4].text, "stray");
    EXPECT_EQ(got[4].total, 1);

    EXPECT_TRUE(got[5].undecodable);
    EXPECT_EQ(got[5].pdu, "ZZ");
    EXPECT_EQ(got[5].indices, (std::vector<int32_t>{6}));
    EXPECT_TRUE(got[5].unread);
}

TEST(InboxJoin, NewestFirstAcrossZones) {
    // 12:00 at +08:00 is 04:00 UTC; 06:00 at +00:00 is later still.
    sms_entry east = whole(1, "1", "east");
    sms_entry west = whole(2, "2", "west", kNoon - int64_t{6} * 3600);
    west.record.zone_quarters = 0;
    const std::vector<inbox_message> got = inbox_join({east, west});
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, "west");
    EXPECT_EQ(got[1].text, "east");
}

TEST(InboxJson, ObjectsAndTheirMembers) {
    inbox_message m;
    m.indices = {2, 3};
    m.sender = "+8613900000001";
    m.timestamp = kNoon;
    m.zone_quarters = 32;
    m.text = "say \"hi\"\nERROR is not an error";
    m.parts = 2;
    m.total = 3;
    m.missing = {3};
    m.unread = true;
    inbox_message bad;
    bad.indices = {6};
    bad.undecodable = true;
    bad.pdu = "ZZ";
    EXPECT_EQ(inbox_json({m, bad}),
              "[{\"indices\":[2,3],\"sender\":\"+8613900000001\","
              "\"time\":\"2024-05-13T12:00:00+08:00\","
              "\"text\":\"say \\\"hi\\\"\\n\\u0045RROR is not an error\",\"parts\":2,\"total\":3,"
              "\"missing\":[3],\"unread\":true,\"undecodable\":false},"
              "{\"indices\":[6],\"sender\":\"\",\"time\":\"\",\"text\":\"\",\"parts\":1,"
              "\"total\":1,\"missing\":[],\"unread\":false,\"undecodable\":true,\"pdu\":\"ZZ\"}]");
    EXPECT_EQ(inbox_json({}), "[]");

    // A storage's worth of long texts grows the buffer instead of cutting.
    std::vector<inbox_message> many(300, m);
    for (auto& each : many) each.text = std::string(600, '"');
    const std::string big = inbox_json(many);
    EXPECT_EQ(big.front(), '[');
    EXPECT_EQ(big.back(), ']');
    EXPECT_GT(big.size(), 300u * 1200);
}

// The word is hidden wherever a text makes it, and the JSON stays whole: an
// escaped control character whose last hex digit is the E keeps its escape.
TEST(InboxJson, NoLiteralErrorAndEscapesStayWhole) {
    const struct {
        std::string text;
        std::string json_text;
    } cases[] = {
        {"\036RROR", "\\u001eRROR"},
        {"\016RROR ERROR", "\\u000eRROR \\u0045RROR"},
        {"\016ERROR", "\\u000E\\u0045RROR"},
        {"\\u001ERROR", "\\\\u001\\u0045RROR"},  // a backslash the sender typed
        {"\\\036RROR", "\\\\\\u001eRROR"},
    };
    for (const auto& c : cases) {
        inbox_message m;
        m.indices = {1};
        m.text = c.text;
        const std::string json = inbox_json({m});
        EXPECT_NE(json.find("\"text\":\"" + c.json_text + "\""), std::string::npos) << json;
        EXPECT_EQ(json.find("ERROR"), std::string::npos) << json;
    }
}

TEST(InboxTime, ZoneOffsets) {
    const struct {
        int32_t quarters;
        const char* text;
    } cases[] = {
        {32, "2024-05-13T12:00:00+08:00"}, {-20, "2024-05-13T12:00:00-05:00"},
        {23, "2024-05-13T12:00:00+05:45"}, {0, "2024-05-13T12:00:00+00:00"},
        {-1, "2024-05-13T12:00:00-00:15"},
    };
    for (const auto& c : cases) EXPECT_EQ(inbox_time_text(kNoon, c.quarters), c.text);
}

TEST(StorageCommands, WordsAndIndexLists) {
    const struct {
        std::string command;
        storage_command kind;
    } words[] = {
        {"SMS_LIST", storage_command::list},     {"SMS_DELETE,1", storage_command::remove},
        {"SMS_DELETE", storage_command::remove}, {"SMS_LIST,1", storage_command::none},
        {"SMS_LISTS", storage_command::none},    {"sms_list", storage_command::none},
        {" SMS_LIST", storage_command::none},    {"SMS_DELETEX,1", storage_command::none},
        {"AT+CMGL=4", storage_command::none},    {"AT+CMGD=1", storage_command::none},
    };
    for (const auto& w : words) EXPECT_EQ(storage_command_of(w.command), w.kind) << w.command;

    const struct {
        std::string command;
        std::vector<int32_t> indices;  // empty: refused
    } lists[] = {
        {"SMS_DELETE,3", {3}},
        {"SMS_DELETE,3,0,12", {3, 0, 12}},
        {"SMS_DELETE,7,7,2,7", {7, 2}},
        {"SMS_DELETE,007", {7}},
        {"SMS_DELETE,99999", {99999}},
        {"SMS_DELETE", {}},
        {"SMS_DELETE,", {}},
        {"SMS_DELETE,3,", {}},
        {"SMS_DELETE,,3", {}},
        {"SMS_DELETE, 3", {}},
        {"SMS_DELETE,-3", {}},
        {"SMS_DELETE,3;AT+CFUN=0", {}},
        {"SMS_DELETE,3\r", {}},
        {"SMS_DELETE,100000", {}},
        {"SMS_DELETE,0x1", {}},
    };
    for (const auto& l : lists) {
        auto got = parse_delete_indices(l.command);
        if (l.indices.empty()) {
            EXPECT_FALSE(got) << l.command;
        } else {
            ASSERT_TRUE(got) << l.command;
            EXPECT_EQ(*got, l.indices) << l.command;
        }
    }

    std::string fifty = SMS_DELETE_WORD;
    for (int i = 0; i < 50; i++) fifty += "," + std::to_string(i);
    ASSERT_TRUE(parse_delete_indices(fifty));
    EXPECT_EQ(parse_delete_indices(fifty)->size(), 50u);
    EXPECT_FALSE(parse_delete_indices(fifty + ",50"));
}
