// What the monitor asks of the modem manager: its UCI file read the way the
// monitor's shell pipelines read it, the storage through the tom_modem
// stand-in against the simulated modem, the radio data through the
// modem_ctrl.sh stand-in and jq, and the operator names.
#include "modem_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "modem_sim.h"
#include "pdu_builder.h"
#include "process.h"
#include "test_support.h"

namespace {

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The pipeline the monitor used to run for one UCI value, through the shell.
std::optional<std::string> pipeline_value(const std::string& file, const std::string& grep) {
    auto r = child_run({"/bin/sh", "-c",
                        "cat " + shell_quote(file) + " | grep " + grep +
                            " | awk '{print$3}' | tr -d \"\\'\" 2>/dev/null"},
                       child_stderr::discard, 4096);
    if (!r) return std::nullopt;
    std::string line = r->output.substr(0, r->output.find('\n'));
    if (line.empty()) return std::nullopt;
    return line;
}

// The modem manager's files in a temporary directory: its UCI file, the
// script (the stand-in unless a test names another) and the cache files it
// writes there; no wait after the script.
struct manager_files {
    temp_dir dir;
    std::string config = dir.file("qmodem");
    std::string ctrl = std::string(MT_STANDINS_DIR) + "/modem_ctrl.sh";
    std::string cache = dir.file("cache_info_*");
    env_scope cache_dir{"QMODEM_CACHE_DIR", dir.path()};
    env_scope ctrl_log{"MODEM_CTRL_LOG", dir.file("ctrl-calls")};

    modem_manager_paths paths() const {
        modem_manager_paths p;
        p.config = config.c_str();
        p.ctrl_script = ctrl.c_str();
        p.cache_glob = cache.c_str();
        p.settle_ms = 0;
        return p;
    }
};

}  // namespace

TEST(MonitorModemManager, NormalizeOperator) {
    const std::pair<const char*, const char*> cases[] = {
        {"CHN-CMCC", "中国移动"},
        {"China Mobile", "中国移动"},
        {"cmcc", "中国移动"},
        {"4E2D56FD79FB52A8", "中国移动"},
        {"46000", "中国移动"},
        {"46002", "中国移动"},
        {"46007", "中国移动"},
        {"46004", "中国移动"},
        {"CHN-UNICOM", "中国联通"},
        {"China Unicom", "中国联通"},
        {"CUCC", "中国联通"},
        {"4e2d56fd8054901a", "中国联通"},
        {"46001", "中国联通"},
        {"46006", "中国联通"},
        {"46009", "中国联通"},
        {"CHN-CT", "中国电信"},
        {"China Telecom", "中国电信"},
        {"CTCC", "中国电信"},
        {"4E2D56FD75354FE1", "中国电信"},
        {"46003", "中国电信"},
        {"46005", "中国电信"},
        {"46011", "中国电信"},
        {"CHN-CBN", "中国广电"},
        {"China Broadnet", "中国广电"},
        {"CBN", "中国广电"},
        {"46015", "中国广电"},
        // The groups are tried in order: the short codes of the first win.
        {"CMCU", "中国移动"},
        {"CUCT", "中国联通"},
        {"T-Mobile", "中国移动"},
        // Anything else stays as it was, case and all.
        {"Vodafone", "Vodafone"},
        {"orange", "orange"},
        {"46020", "46020"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        std::string text = in;
        normalize_operator(text);
        EXPECT_EQ(text, out) << in;
    }
}

TEST(MonitorModemManager, TrimWhitespace) {
    const std::pair<const char*, const char*> cases[] = {
        {"  LTE B3 \t\r\n", "LTE B3"}, {"B3", "B3"}, {" \t\r\n ", ""}, {"", ""},
        {"\tNR n78  x ", "NR n78  x"},
    };
    for (const auto& [in, out] : cases) {
        std::string text = in;
        trim_whitespace(text);
        EXPECT_EQ(text, out) << in;
    }
}

TEST(MonitorModemManager, StorageAnswerShapes) {
    struct cpms_case {
        const char* answer;
        int count, total;
    };
    const cpms_case cases[] = {
        {"+CPMS: \"SM\",3,50,\"SM\",3,50,\"SM\",3,50\r\n\r\nOK\r\n", 3, 50},
        {"AT+CPMS?\r\n+CPMS: \"ME\", 12, 100, \"ME\", 12, 100\r\nOK\r\n", 12, 100},
        {"+CPMS: \"SM\",0,50\nOK\n", 0, 50},
        // Without storage names the numbers after the commas are taken.
        {"+CPMS: 12,50,12,50,12,50\nOK\n", 50, 12},
        {"+CPMS: \"SM\",3\nOK\n", 0, 0},      // no second comma
        {"+CPMS: 3\nOK\n", 0, 0},             // no comma at all
        {"+CPMS: \"SM\",-1,50\nOK\n", 0, 0},  // negative count
        {"+CPMS: \"SM\",3,0\nOK\n", 0, 0},    // no capacity
        {"+CPMS: \"SM\",x,y\nOK\n", 0, 0},    // no numbers: capacity 0
        // Only the first "+CPMS:" line counts, even when broken.
        {"+CPMS: \"SM\"\n+CPMS: \"SM\",3,50\nOK\n", 0, 0},
        {"+CME ERROR: 10\n", 0, 0},
        {"", 0, 0},
    };
    for (const cpms_case& c : cases) {
        sms_storage_counts got = parse_cpms_answer(c.answer);
        EXPECT_EQ(got.count, c.count) << c.answer;
        EXPECT_EQ(got.total, c.total) << c.answer;
    }
}

TEST(MonitorModemManager, UciValuesAsThePipelinesReadThem) {
    temp_dir dir;
    const std::string file = dir.file("qmodem");
    const std::string long_port = "/dev/" + std::string(70, 'p');
    const std::string configs[] = {
        "config modem-device 'modem1'\n\toption at_port '/dev/ttyUSB2'\n\toption name 'x'\n",
        "config modem-device modem2\n\toption at_port /dev/ttyUSB3\n",
        "config modem-device \"modem3\"\n\toption at_port \"/dev/ttyUSB4\"\n",  // quotes kept
        "config modem-device\n\toption at_port\n",                              // no values
        "# option at_port '/dev/old'\nconfig modem-device 'm'\n option at_port '/dev/new'\n",
        std::string("config modem-device 'a'\n option at_port '/dev/ttyUSB1'\n") +
            "config modem-device 'b'\n option at_port '/dev/ttyUSB9'\n",
        "config modem-device 'it''s'\n option at_port '" + long_port + "'\n",
        "config other 'x'\n",
        "",
    };
    for (const std::string& config : configs) {
        write_file(file, config);
        std::optional<std::string> port = read_qmodem_at_port(file.c_str());
        std::optional<std::string> device = read_qmodem_device(file.c_str());
        std::optional<std::string> want_port = pipeline_value(file, "'option at_port'");
        std::optional<std::string> want_device = pipeline_value(file, "modem-device");
        if (want_port) want_port->resize(std::min<size_t>(want_port->size(), 63));
        if (want_device) want_device->resize(std::min<size_t>(want_device->size(), 31));
        EXPECT_EQ(port, want_port) << config;
        EXPECT_EQ(device, want_device) << config;
    }
    // A few spelled out, so the comparison is not only of nothings.
    write_file(file, configs[0]);
    EXPECT_EQ(read_qmodem_at_port(file.c_str()), "/dev/ttyUSB2");
    EXPECT_EQ(read_qmodem_device(file.c_str()), "modem1");
    write_file(file, configs[2]);
    EXPECT_EQ(read_qmodem_at_port(file.c_str()), "\"/dev/ttyUSB4\"");
    EXPECT_FALSE(read_qmodem_at_port(dir.file("missing").c_str()));
}

TEST(MonitorModemManager, StorageThroughTheAtTool) {
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    auto pdu = build_deliver_pdu(sms_deliver{});
    ASSERT_TRUE(pdu);
    for (int i = 0; i < 3; i++) sim->store_next(*pdu);
    manager_files files;
    env_scope path("PATH", path_first(MT_STANDINS_DIR));
    const modem_manager_paths paths = files.paths();
    write_file(files.config,
               "config modem-device 'modem1'\n\toption at_port '" + sim->port() + "'\n");
    sms_storage_counts got = read_sms_storage(paths);
    EXPECT_EQ(got.count, 3);
    EXPECT_EQ(got.total, 50);
    EXPECT_EQ(sim->commands(), std::vector<std::string>{"AT+CPMS?"});

    sim->fail_command("AT+CPMS", "+CMS ERROR: 302");
    got = read_sms_storage(paths);
    EXPECT_EQ(got.count, 0);
    EXPECT_EQ(got.total, 0);
}

TEST(MonitorModemManager, NoPortOrDeviceRunsNothing) {
    manager_files files;
    const temp_dir& dir = files.dir;
    files.ctrl = dir.file("ctrl");
    // Tools that only leave a mark when they are run.
    const std::string mark = dir.file("ran");
    for (const char* tool : {"tom_modem", "jq", "ctrl"}) {
        write_file(dir.file(tool), "#!/bin/sh\necho \"$0\" >> " + shell_quote(mark) + "\n");
        chmod(dir.file(tool).c_str(), 0755);
    }
    env_scope path("PATH", path_first(dir.path()));
    write_file(dir.file("cache_info_x"), R"({"modem_info":[{"key":"Band","value":"B3"}]})");
    const modem_manager_paths paths = files.paths();
    for (const char* content : {"config modem-device\n option at_port ''\n", "config x\n"}) {
        write_file(files.config, content);
        sms_storage_counts counts = read_sms_storage(paths);
        EXPECT_EQ(counts.count, 0);
        modem_radio radio = read_modem_info(paths);
        EXPECT_EQ(radio.band, "");
        EXPECT_EQ(radio.rsrp, 0);
    }
    unlink(files.config.c_str());
    read_sms_storage(paths);
    read_modem_info(paths);
    EXPECT_FALSE(exists(mark)) << read_file(mark);
}

TEST(MonitorModemManager, ManagerValuesStayArguments) {
    manager_files files;
    const temp_dir& dir = files.dir;
    env_scope path("PATH", path_first(MT_STANDINS_DIR));
    const std::string mark = dir.file("injected");
    const modem_manager_paths paths = files.paths();
    // No blanks: the file's third word is the whole value.
    const std::string values[] = {
        "$(touch${IFS}" + mark + ")",
        "/dev/null;touch${IFS}" + mark,
        "`touch${IFS}" + mark + "`",
        "x\"$(touch${IFS}" + mark + ")\"",
    };
    std::string calls;
    for (const std::string& value : values) {
        std::string text = "config modem-device " + value;
        text += "\n option at_port " + value + "\n";
        write_file(files.config, text);
        sms_storage_counts counts = read_sms_storage(paths);
        EXPECT_EQ(counts.count, 0) << value;
        read_modem_info(paths);
        calls += "info " + value.substr(0, 31) + "\n";
    }
    EXPECT_FALSE(exists(mark));
    // The script got each device name as one argument, byte for byte.
    EXPECT_EQ(read_file(dir.file("ctrl-calls")), calls);
}

TEST(MonitorModemManager, RadioFromTheCacheFiles) {
    manager_files files;
    const temp_dir& dir = files.dir;
    env_scope path("PATH", path_first(MT_STANDINS_DIR));
    env_scope values_file("MODEM_CTRL_VALUES", dir.file("values"));
    modem_manager_paths paths = files.paths();
    write_file(files.config, "config modem-device 'modem1'\n option at_port '/dev/ttyUSB2'\n");

    struct radio_case {
        std::string values;  // what the script writes into its cache file
        std::string band, isp;
        int rsrp;
    };
    const radio_case cases[] = {
        {"Band=LTE BAND 3\nISP=CHINA MOBILE\nRSRP=-95\n", "LTE BAND 3", "中国移动", -95},
        {"Band=  NR n78 \nISP=Vodafone\nRSRP= -101 dBm\n", "NR n78", "Vodafone", -101},
        // Lines of only spaces are no value.
        {"Band=   \nISP=   \nRSRP=   \n", "", "", 0},
        {"Band=" + std::string(40, 'B') + "\nISP=" + std::string(40, 'i') + "\nRSRP=x\n",
         std::string(31, 'B'), std::string(31, 'i'), 0},
        // A name with quotes and a backslash comes through whole.
        {"Band=B\"1\\\nISP=46011\nRSRP=-80\n", "B\"1\\", "中国电信", -80},
    };
    for (const radio_case& c : cases) {
        write_file(dir.file("values"), c.values);
        modem_radio radio = read_modem_info(paths);
        EXPECT_EQ(radio.band, c.band) << c.values;
        EXPECT_EQ(radio.isp, c.isp) << c.values;
        EXPECT_EQ(radio.rsrp, c.rsrp) << c.values;
    }
    std::string calls;
    for (size_t i = 0; i < std::size(cases); i++) calls += "info modem1\n";
    EXPECT_EQ(read_file(dir.file("ctrl-calls")), calls);

    // Over several cache files the first non-empty value wins; a script that
    // fails leaves the old files to be read.
    write_file(dir.file("values"), "Band=  \nISP=\nRSRP=\n");
    read_modem_info(paths);
    write_file(dir.file("cache_info_modem2"),
               R"({"modem_info":[{"key":"Band","value":"B41"},{"key":"RSRP","value":"-99"}]})");
    paths.ctrl_script = "/nonexistent/modem_ctrl.sh";
    modem_radio radio = read_modem_info(paths);
    EXPECT_EQ(radio.band, "B41");
    EXPECT_EQ(radio.isp, "");
    EXPECT_EQ(radio.rsrp, -99);
}
