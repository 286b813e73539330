// The message cache file: the exact bytes written, what reads back (texts
// that look like JSON included), the read limits, and a failed save.
#include "sms_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "record_fixture.h"
#include "test_support.h"

namespace {

std::string object_of(int32_t index, const std::string& sender, int64_t t,
                      const std::string& text) {
    return R"({"index":)" + std::to_string(index) + R"(,"sender":")" + sender +
           R"(","timestamp":)" + std::to_string(t) + R"(,"content":")" + text + R"("})";
}

}  // namespace

TEST(SmsCache, WritesTheDocumentByteForByte) {
    temp_dir dir;
    std::string path = dir.file("cache");
    struct {
        const char* what;
        std::vector<sms_record> records;
        std::string file;
    } cases[] = {
        {"empty list", {}, R"({"msg":[]})"},
        {"escapes and a joined long message",
         {whole_record(2, "10086", "a\"b\\c/d\n\t\x01}", 1715603690),
          [] {
              sms_record p = whole_record(5, "95588", "x", 7);
              p.ref = 3;
              p.total = 2;
              return p;
          }()},
         R"({"msg":[{"index":2,"sender":"10086","timestamp":1715603690,)"
         R"("content":"a\"b\\c\/d\n\t\u0001}"},)"
         R"({"index":5,"sender":"95588","timestamp":7,"content":"x"}]})"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(sms_cache_save(path.c_str(), list_of(c.records)), 0) << c.what;
        EXPECT_EQ(read_file(path), c.file) << c.what;
    }
    // The save went through a temporary file that is gone again.
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"cache"});
}

TEST(SmsCache, TextsRoundTrip) {
    temp_dir dir;
    std::string path = dir.file("cache");
    const std::vector<std::string> texts = {
        "plain",
        "say \"index\": {\"a\":1}",
        "line\nfeed\r\n",
        "}{}{",
        "back\\slash \\\"",
        "中文短信，😀",
        std::string(255, 'y'),
        // A text that reads like the key the loader looks for.
        "index",
    };
    std::vector<sms_record> records;
    for (size_t i = 0; i < texts.size(); i++) {
        records.push_back(
            whole_record(static_cast<int32_t>(i), "8613912345678", texts[i], 1700000000 + i));
    }
    ASSERT_EQ(sms_cache_save(path.c_str(), list_of(records)), 0);
    sms_list back = sms_cache_load(path.c_str());
    ASSERT_EQ(back.records.size(), texts.size());
    for (size_t i = 0; i < texts.size(); i++) {
        EXPECT_EQ(back.records[i].content, texts[i]);
        EXPECT_EQ(back.records[i].index, static_cast<int32_t>(i));
        EXPECT_EQ(back.records[i].sender, "8613912345678");
        EXPECT_EQ(back.records[i].timestamp, static_cast<int64_t>(1700000000 + i));
        EXPECT_EQ(back.records[i].total, 1);
    }
}

TEST(SmsCache, LoadsWhatFitsAndPassesOverTheRest) {
    temp_dir dir;
    std::string path = dir.file("cache");
    std::string filler(900, 'f');
    // Records of about 960 bytes each: only the first ones end within the
    // bytes read.
    std::string many = R"({"msg":[)";
    for (int i = 0; i < 40; i++) {
        if (i > 0) many += ",";
        many += object_of(i, "1", 100 + i, filler);
    }
    many += "]}";
    size_t fits = 0;
    for (size_t end = 0;
         (end = many.find("\"}", end)) != std::string::npos && end + 2 <= SMS_CACHE_LINE_MAX;
         end += 2) {
        fits++;
    }
    ASSERT_GT(fits, 10u);
    ASSERT_LT(fits, 40u);

    struct {
        const char* what;
        std::string file;
        std::vector<int32_t> indices;
    } cases[] = {
        {"written by hand, spaces and a second line",
         "{ \"msg\" : [ {\"index\": 4, \"sender\": \"10086\", \"timestamp\": 99, \"content\": "
         "\"hi\"} ] }\n" +
             object_of(9, "1", 1, "second line"),
         {4}},
        {"first line over the bytes read", many, {}},
        {"a record without a sender, index as text, or cut short",
         R"({"msg":[{"index":1,"timestamp":5,"content":"x"},)" + object_of(2, "1", 5, "kept") +
             R"(,{"index":"3","sender":"1","timestamp":5,)"
             R"("content":"x"},{"index":4,"sender":"1","timestamp":5,"content":"cut)",
         {2}},
        {"a record over 2048 bytes",
         "{\"msg\":[" + object_of(1, "1", 5, std::string(2000, 'l')) + "," +
             object_of(2, "1", 5, "short") + "]}",
         {2}},
        {"empty first line", "\n" + object_of(1, "1", 5, "x"), {}},
        {"not JSON at all", "hello \"index\" world", {}},
    };
    cases[1].indices.clear();
    for (size_t i = 0; i < fits; i++) cases[1].indices.push_back(static_cast<int32_t>(i));
    for (const auto& c : cases) {
        write_file(path, c.file);
        sms_list back = sms_cache_load(path.c_str());
        std::vector<int32_t> got;
        for (const sms_record& r : back.records) got.push_back(r.index);
        EXPECT_EQ(got, c.indices) << c.what;
    }
    EXPECT_TRUE(sms_cache_load(dir.file("missing").c_str()).records.empty());
}

TEST(SmsCache, EverythingSavedLoadsBack) {
    temp_dir dir;
    std::string path = dir.file("cache");
    std::vector<sms_record> records;
    records.reserve(200);
    for (int i = 0; i < 200; i++)
        records.push_back(whole_record(i, "1", std::string(255, 'q'), i + 1));
    ASSERT_EQ(sms_cache_save(path.c_str(), list_of(records)), 0);
    std::string doc = read_file(path);
    EXPECT_LE(doc.size(), SMS_CACHE_DOCUMENT - 1);
    EXPECT_GT(doc.size(), SMS_CACHE_DOCUMENT - 1 - 400);
    EXPECT_EQ(doc.substr(doc.size() - 4), "\"}]}");
    // Every record the budget let in reads back, in order: a record lost
    // here would lower the newest time seen after a restart.
    size_t saved = 0;
    for (size_t at = 0; (at = doc.find("\"index\"", at)) != std::string::npos; at++) saved++;
    std::vector<sms_record> back = sms_cache_load(path.c_str()).records;
    ASSERT_EQ(back.size(), saved);
    for (size_t i = 0; i < back.size(); i++) EXPECT_EQ(back[i].index, static_cast<int32_t>(i));

    // So does the longest record the writer can make.
    std::string controls(255, '\x01');
    std::string sender(31, '"');
    ASSERT_EQ(sms_cache_save(path.c_str(), list_of({whole_record(1, sender, controls, 5)})), 0);
    back = sms_cache_load(path.c_str()).records;
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0].content, controls);
    EXPECT_EQ(back[0].sender, sender);
}

TEST(SmsCache, AFailedSaveKeepsTheOldCache) {
    temp_dir dir;
    std::string missing_dir = dir.file("none/cache");
    testing::internal::CaptureStdout();
    EXPECT_EQ(sms_cache_save(missing_dir.c_str(), list_of({whole_record(1, "1", "x", 1)})), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "无法创建文件: " + missing_dir + "\n");

    // A directory in the cache's place cannot be replaced; nothing is left behind.
    std::string blocked = dir.file("blocked");
    ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sms_cache_save(blocked.c_str(), list_of({whole_record(1, "1", "x", 1)})), -1);
    testing::internal::GetCapturedStdout();
    struct stat st {};
    ASSERT_EQ(stat(blocked.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"blocked"});
}
