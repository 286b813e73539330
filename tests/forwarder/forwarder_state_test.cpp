// The durable record on disk: everything it holds reads back as it was, the
// file is strict JSON and the owner's alone, a file that is not one is
// reported and taken as none, and the retry queue of the releases before it
// reads as its texts.
#include "forwarder_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "json_reader.h"
#include "test_support.h"

namespace {

forwarder_state full_record() {
    forwarder_state s;
    s.clock = 259200123;
    s.started = true;
    s.box.next_id = 42;
    outbox_target& t = outbox_target_named(s.box, OUTBOX_MAIN_TARGET);
    t.settings = 0x7123456789abcdefULL;
    t.parked = "pushplus_token";
    outbox_target_named(s.box, "second").settings = 1;
    outbox_entry e;
    e.id = 40;
    e.target = OUTBOX_MAIN_TARGET;
    e.text = "发件人: 10086\n内容: \"quoted\" \\ /path\t\x01 and ERROR\n编号: 3";
    e.since = 17;
    e.tries = 5;
    e.parts = {1, 0x7fffffffffffffffULL};
    s.box.entries.push_back(e);
    e.id = 41;
    e.target = "second";
    e.text = "";
    e.parts.clear();
    s.box.entries.push_back(e);
    partial_message p;
    p.key = sms_part_key{"+8613900000001", 65535, true, 3};
    p.sender = "13900000001";
    p.from = -28800;
    p.to = 1715603690;
    p.first = 1000;
    p.sent = false;
    p.index = 7;
    p.timestamp = 1715603690;
    p.ids = {11, 0, 13};
    p.texts = {"一", "", "三"};
    s.partials.push_back(p);
    s.seen = {{5, -1}, {3, 259200000}, {9, 0}};
    return s;
}

void expect_same(const forwarder_state& a, const forwarder_state& b) {
    EXPECT_EQ(a.clock, b.clock);
    EXPECT_EQ(a.started, b.started);
    EXPECT_EQ(a.box.next_id, b.box.next_id);
    ASSERT_EQ(a.box.targets.size(), b.box.targets.size());
    for (size_t i = 0; i < a.box.targets.size(); i++) {
        EXPECT_EQ(a.box.targets[i].name, b.box.targets[i].name);
        EXPECT_EQ(a.box.targets[i].settings, b.box.targets[i].settings);
        EXPECT_EQ(a.box.targets[i].parked, b.box.targets[i].parked);
    }
    ASSERT_EQ(a.box.entries.size(), b.box.entries.size());
    for (size_t i = 0; i < a.box.entries.size(); i++) {
        const outbox_entry& x = a.box.entries[i];
        const outbox_entry& y = b.box.entries[i];
        EXPECT_EQ(x.id, y.id);
        EXPECT_EQ(x.target, y.target);
        EXPECT_EQ(x.text, y.text);
        EXPECT_EQ(x.since, y.since);
        EXPECT_EQ(x.tries, y.tries);
        EXPECT_EQ(x.parts, y.parts);
    }
    ASSERT_EQ(a.partials.size(), b.partials.size());
    for (size_t i = 0; i < a.partials.size(); i++) {
        const partial_message& x = a.partials[i];
        const partial_message& y = b.partials[i];
        EXPECT_EQ(x.key.sender, y.key.sender);
        EXPECT_EQ(x.key.ref, y.key.ref);
        EXPECT_EQ(x.key.ref16, y.key.ref16);
        EXPECT_EQ(x.key.total, y.key.total);
        EXPECT_EQ(x.sender, y.sender);
        EXPECT_EQ(x.from, y.from);
        EXPECT_EQ(x.to, y.to);
        EXPECT_EQ(x.first, y.first);
        EXPECT_EQ(x.sent, y.sent);
        EXPECT_EQ(x.index, y.index);
        EXPECT_EQ(x.timestamp, y.timestamp);
        EXPECT_EQ(x.ids, y.ids);
        EXPECT_EQ(x.texts, y.texts);
    }
    ASSERT_EQ(a.seen.size(), b.seen.size());
    for (size_t i = 0; i < a.seen.size(); i++) {
        EXPECT_EQ(a.seen[i].id, b.seen[i].id);
        EXPECT_EQ(a.seen[i].gone, b.seen[i].gone);
    }
}

std::string load_log(const std::string& path, forwarder_state& s, bool* found) {
    testing::internal::CaptureStdout();
    *found = forwarder_state_load(path, s);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(ForwarderState, EverythingReadsBackAsItWas) {
    temp_dir dir;
    const std::string path = dir.file(STATE_FILE_NAME);
    const forwarder_state saved = full_record();
    ASSERT_TRUE(forwarder_state_save(path, saved));
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Strict JSON, so that any tool can read it.
    jr_document doc;
    jr_error error;
    EXPECT_TRUE(jr_parse_document(read_file(path), &doc, &error)) << error.what;

    forwarder_state loaded;
    bool found = false;
    EXPECT_EQ(load_log(path, loaded, &found), "");
    ASSERT_TRUE(found);
    expect_same(saved, loaded);
    // And once more: what was read is written the same.
    ASSERT_TRUE(forwarder_state_save(dir.file("again"), loaded));
    EXPECT_EQ(read_file(dir.file("again")), read_file(path));
}

TEST(ForwarderState, WhatCannotBeARecordIsNone) {
    temp_dir dir;
    forwarder_state s;
    bool found = true;
    EXPECT_EQ(load_log(dir.file("missing"), s, &found), "");
    EXPECT_FALSE(found);

    for (const char* text : {"", "[1,2]", "{\"clock\":", "not json"}) {
        write_file(dir.file("bad"), text);
        EXPECT_EQ(load_log(dir.file("bad"), s, &found),
                  "状态文件格式有误，已忽略: " + dir.file("bad") + "\n")
            << text;
        EXPECT_FALSE(found) << text;
    }

    // Members of the wrong kind keep their defaults; entries the record
    // cannot use are left out, and later ids stay above every kept one.
    write_file(dir.file("odd"),
               R"({"clock":"soon","next":3,"outbox":[{"id":9,"target":"main","text":"kept"},)"
               R"({"id":12,"text":"owed to nobody"},7],)"
               R"("partial":[{"total":2,"ids":[1],"texts":["a"]}],"seen":[{"id":0},{"id":4}],)"
               R"("future":{"member":[1,2,3]}})");
    EXPECT_EQ(load_log(dir.file("odd"), s, &found), "");
    ASSERT_TRUE(found);
    EXPECT_EQ(s.clock, 0);
    ASSERT_EQ(s.box.entries.size(), 1u);
    EXPECT_EQ(s.box.entries[0].text, "kept");
    EXPECT_EQ(s.box.next_id, 13u);
    EXPECT_TRUE(s.partials.empty());
    ASSERT_EQ(s.seen.size(), 1u);
    EXPECT_EQ(s.seen[0].id, 4u);
}

TEST(ForwarderState, TheRetryQueueOfEarlierReleasesReadsAsItsTexts) {
    temp_dir dir;
    write_file(dir.file("retry"),
               R"({"retry":[{"done":1,"text":"first"},{"done":0,"text":"second \"quoted\"\n"}]})");
    EXPECT_EQ(forwarder_old_retries(dir.file("retry")),
              (std::vector<std::string>{"first", "second \"quoted\"\n"}));
    EXPECT_EQ(forwarder_old_retries(dir.file("missing")), std::nullopt);
}
