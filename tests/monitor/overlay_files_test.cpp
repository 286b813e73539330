// The overlay's files byte for byte, their JSON validity whatever the texts
// hold (checked by jq, a parser that is not ours), the replace-by-rename and
// the UCI reset.
#include "overlay_files.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "process.h"
#include "test_support.h"

namespace {

constexpr time_t kMarch5At1407Utc = 1709647620;  // 2024-03-05 14:07:00 UTC

// Local time is UTC for the length of a scope.
struct utc_scope : env_scope {
    utc_scope() : env_scope("TZ", "UTC") { tzset(); }
    ~utc_scope() { tzset(); }
    utc_scope(const utc_scope&) = delete;
    utc_scope& operator=(const utc_scope&) = delete;
};

// What both notices end with after their colours.
constexpr const char* kNoticeEnd =
    "  \"showSpinner\": false,\n"
    "  \"showProgress\": false,\n"
    "  \"autoHideDelay\": 5000,\n"
    "  \"source\": \"file\"\n"
    "}\n";

monitor_metrics sample() {
    monitor_metrics m;
    m.cpu = 12;
    m.memory = 41;
    m.memory_total = 240;
    m.memory_used = 100;
    m.temperature = 45.5F;
    m.disk = 25;
    m.disk_total = 100;
    m.disk_used = 25;
    m.uptime = "1天1小时";
    m.network = "已连接";
    m.sms_count = 3;
    m.sms_total = 50;
    m.modem_band = "LTE BAND 3";
    m.modem_isp = "中国移动";
    m.modem_rsrp = -95;
    m.device_model = "Test Router";
    m.connections = 321;
    return m;
}

// jq's reading of a file: nothing when it is not valid JSON.
std::optional<std::string> jq(const std::string& filter, const std::string& file) {
    auto r = child_run({"jq", "-j", filter, file}, child_stderr::discard, 1 << 16);
    if (!r || !WIFEXITED(r->status) || WEXITSTATUS(r->status) != 0) return std::nullopt;
    return r->output;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(MonitorOverlayFiles, DataFileLayout) {
    utc_scope utc;
    monitor_metrics m = sample();
    m.alert_network = 1;
    m.sms_full = 1;
    EXPECT_EQ(data_file_text(m, kMarch5At1407Utc),
              "{\n"
              "  \"time\": \"14:07\",\n"
              "  \"cpu\": 12,\n"
              "  \"memory\": 41,\n"
              "  \"memoryTotal\": 240,\n"
              "  \"memoryUsed\": 100,\n"
              "  \"temperature\": 45.5,\n"
              "  \"disk\": 25,\n"
              "  \"diskTotal\": 100,\n"
              "  \"diskUsed\": 25,\n"
              "  \"uptime\": \"1天1小时\",\n"
              "  \"network\": \"已连接\",\n"
              "  \"smsCount\": 3,\n"
              "  \"smsTotal\": 50,\n"
              "  \"modemBand\": \"LTE BAND 3\",\n"
              "  \"modemISP\": \"中国移动\",\n"
              "  \"modemRSRP\": -95,\n"
              "  \"deviceModel\": \"Test Router\",\n"
              "  \"connections\": 321,\n"
              "  \"alerts\": {\n"
              "    \"cpu\": 0,\n"
              "    \"memory\": 0,\n"
              "    \"temperature\": 0,\n"
              "    \"network\": 1,\n"
              "    \"smsNew\": 0,\n"
              "    \"smsFull\": 1\n"
              "  }\n"
              "}\n");
}

TEST(MonitorOverlayFiles, AlertTriggerLayouts) {
    utc_scope utc;
    const char* const head =
        "{\n  \"action\": \"show\",\n  \"title\": \"系统告警\",\n  \"messages\": [\n";
    const std::string tail = std::string(
                                 "\n  ],\n"
                                 "  \"backgroundColor\": \"rgba(255, 169, 64, 0.8)\",\n"
                                 "  \"titleColor\": \"#fff7e6\",\n"
                                 "  \"messageColors\": [\"#ad4e00\"],\n") +
                             kNoticeEnd;
    monitor_metrics m = sample();
    m.cpu = 95;
    m.memory = 90;
    m.temperature = 85.25F;
    m.network = "未连接";
    m.sms_count = 46;
    m.alert_cpu = m.alert_memory = m.alert_temperature = m.alert_network = m.sms_full = 1;
    EXPECT_EQ(alert_trigger_text(m, kMarch5At1407Utc),
              std::string(head) +
                  "    \"[03-05 14:07] CPU使用率过高: 95%\",\n"
                  "    \"[03-05 14:07] 内存使用率过高: 90%\",\n"
                  "    \"[03-05 14:07] 温度过高: 85.2°C\",\n"
                  "    \"[03-05 14:07] 网络连接异常: 未连接\",\n"
                  "    \"[03-05 14:07] 短信容量不足: 46/50 (92%)\"" +
                  tail);
    m.alert_cpu = m.alert_memory = m.alert_temperature = m.alert_network = 0;
    EXPECT_EQ(alert_trigger_text(m, kMarch5At1407Utc),
              std::string(head) + "    \"[03-05 14:07] 短信容量不足: 46/50 (92%)\"" + tail);
    m.sms_full = 0;
    m.alert_temperature = 1;
    m.temperature = 81.0F;
    EXPECT_EQ(alert_trigger_text(m, kMarch5At1407Utc),
              std::string(head) + "    \"[03-05 14:07] 温度过高: 81°C\"" + tail);
}

TEST(MonitorOverlayFiles, NewMessageTriggerLayouts) {
    utc_scope utc;
    const std::string head =
        "{\n  \"action\": \"show\",\n  \"title\": \"新短信通知\",\n  \"messages\": [\n"
        "    \"[03-05 14:07] 收到新短信\"";
    const std::string tail = std::string(
                                 "\n  ],\n"
                                 "  \"backgroundColor\": \"rgba(64, 169, 255, 0.8)\",\n"
                                 "  \"titleColor\": \"#e6f7ff\",\n"
                                 "  \"messageColors\": [\"#0050b3\"],\n") +
                             kNoticeEnd;
    monitor_metrics m = sample();
    m.sms_count = 4;
    EXPECT_EQ(sms_trigger_text(m, kMarch5At1407Utc), head + ",\n    \"当前短信: 4/50\"" + tail);
    m.sms_total = 0;
    EXPECT_EQ(sms_trigger_text(m, kMarch5At1407Utc), head + tail);
}

TEST(MonitorOverlayFiles, FilesStayJsonWhateverTheTextsHold) {
    temp_dir dir;
    const std::string data = dir.file("data.json");
    const std::string trigger = dir.file("trigger.json");
    const std::string texts[] = {
        "Router \"X\" \\ 1", "back\\slash\\",   "line\nfeed\r\ttab",
        "bell\x07 esc\x1b",  "路由器 \"型号\"", "}\",\n  \"cpu\": 999, \"x\": \"",
        "/slashes/stay/",
    };
    for (const std::string& text : texts) {
        monitor_metrics m = sample();
        m.device_model = m.modem_band = m.modem_isp = m.uptime = m.network = text;
        m.alert_network = 1;
        ASSERT_TRUE(write_data_file(m, kMarch5At1407Utc, data.c_str()));
        ASSERT_TRUE(write_alert_trigger(m, kMarch5At1407Utc, trigger.c_str()));
        for (const char* key : {".deviceModel", ".modemBand", ".modemISP", ".uptime", ".network"}) {
            EXPECT_EQ(jq(key, data), text) << key << " of " << read_file(data);
        }
        EXPECT_EQ(jq(".cpu", data), "12") << read_file(data);
        std::optional<std::string> message = jq(".messages[0]", trigger);
        ASSERT_TRUE(message) << read_file(trigger);
        EXPECT_EQ(message->substr(message->find("] ") + 2), "网络连接异常: " + text);
    }
    // Slashes and UTF-8 are written as they are, not escaped.
    EXPECT_NE(read_file(data).find("\"deviceModel\": \"/slashes/stay/\""), std::string::npos);
    EXPECT_EQ(json_escape("路由器", OVERLAY_JSON_RULES), "路由器");
    EXPECT_EQ(json_escape(std::string("\x01\x1f", 2), OVERLAY_JSON_RULES), "\\u0001\\u001f");
}

TEST(MonitorOverlayFiles, ReplacedWholeThroughATemporaryFile) {
    temp_dir dir;
    const std::string data = dir.file("toastpane-data.json");
    ASSERT_TRUE(replace_file(data.c_str(), "first, and longer than the second\n"));
    ASSERT_TRUE(replace_file(data.c_str(), "second\n"));
    EXPECT_EQ(read_file(data), "second\n");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"toastpane-data.json"});

    // A directory that is not there: nothing written, nothing left.
    const std::string lost = dir.file("gone/toastpane-data.json");
    EXPECT_FALSE(replace_file(lost.c_str(), "x"));
    EXPECT_FALSE(write_data_file(sample(), 0, lost.c_str()));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"toastpane-data.json"});

    // A reader holding the old file still reads it whole.
    FILE* reader = fopen(data.c_str(), "r");
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(replace_file(data.c_str(), "third\n"));
    char buf[32] = "";
    ASSERT_NE(fgets(buf, sizeof buf, reader), nullptr);
    fclose(reader);
    EXPECT_STREQ(buf, "second\n");
    EXPECT_EQ(read_file(data), "third\n");
}

// The router keeps the two files in RAM behind links at their fixed
// addresses, so that a write a second does not wear the flash: every write
// must land on the link's target and leave the link as it was.
TEST(MonitorOverlayFiles, WritesThroughALinkLeaveTheLink) {
    temp_dir dir;
    const std::string flash = dir.file("www"), ram = dir.file("tmp");
    ASSERT_EQ(mkdir(flash.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(ram.c_str(), 0755), 0);
    const std::string data = flash + "/toastpane-data.json";
    const std::string trigger = flash + "/toastpane-trigger.json";
    ASSERT_EQ(symlink((ram + "/toastpane-data.json").c_str(), data.c_str()), 0);
    ASSERT_EQ(symlink("../tmp/toastpane-trigger.json", trigger.c_str()), 0);

    monitor_metrics m = sample();
    for (int cycle = 0; cycle < 1000; ++cycle) {
        m.cpu = cycle % 100;
        ASSERT_TRUE(write_data_file(m, kMarch5At1407Utc + cycle, data.c_str())) << cycle;
        if (cycle % 100 == 0) {
            ASSERT_TRUE(write_sms_trigger(m, 0, trigger.c_str())) << cycle;
        }
    }
    struct stat st {};
    ASSERT_EQ(lstat(data.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(trigger.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(names_in(flash),
              (std::vector<std::string>{"toastpane-data.json", "toastpane-trigger.json"}));
    EXPECT_EQ(names_in(ram),
              (std::vector<std::string>{"toastpane-data.json", "toastpane-trigger.json"}));
    EXPECT_EQ(read_file(ram + "/toastpane-data.json"), data_file_text(m, kMarch5At1407Utc + 999));
    EXPECT_EQ(read_file(ram + "/toastpane-trigger.json"), sms_trigger_text(m, 0));

    // The RAM directory gone (say, before the service made it again): the
    // write fails and the link is not replaced by a file on the flash.
    ASSERT_EQ(unlink((ram + "/toastpane-data.json").c_str()), 0);
    ASSERT_EQ(unlink((ram + "/toastpane-trigger.json").c_str()), 0);
    ASSERT_EQ(rmdir(ram.c_str()), 0);
    EXPECT_FALSE(write_data_file(m, 0, data.c_str()));
    ASSERT_EQ(lstat(data.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(MonitorOverlayFiles, DisplayResetCommitsOnlyAfterTheSet) {
    temp_dir dir;
    const std::string log = dir.file("uci-calls");
    env_scope uci_log("UCI_LOG", log);
    {
        env_scope path("PATH", path_first(MT_STANDINS_DIR));
        reset_overlay_display();
        EXPECT_EQ(read_file(log), "set toastpane.trigger.display=false\ncommit toastpane\n");
    }
    // A uci that refuses the set: no commit.
    unlink(log.c_str());
    write_file(dir.file("uci"), "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$UCI_LOG\"\nexit 1\n");
    chmod(dir.file("uci").c_str(), 0755);
    env_scope path("PATH", path_first(dir.path()));
    reset_overlay_display();
    EXPECT_EQ(read_file(log), "set toastpane.trigger.display=false\n");
}
