// The shipped tarvex binary end to end: command line, configuration
// outcomes, the servers' start-up, the stop and fault signals. Each run
// happens in a private mount namespace whose /etc is an overlay, so
// /etc/tarvex/config.json is exactly what the test says (present or absent)
// and the real /etc is never touched, and in a private network namespace, so
// the servers can take their default ports whatever else runs here.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <regex>
#include <vector>

#include "program_run.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Mounts the overlay, sets up /etc/tarvex, enters the working directory and
// becomes tarvex (same process id, so signals reach it directly).
const char* const kLauncher = R"(
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1,workdir=$2" /etc || exit 90
rm -rf /etc/tarvex
if [ -n "$3" ]; then mkdir /etc/tarvex && cp "$3" /etc/tarvex/config.json || exit 91; fi
cd "$4" || exit 92
shift 4
exec "$@"
)";

struct config_files {
    const char* local = nullptr;   // ./config.json in the working directory
    const char* system = nullptr;  // /etc/tarvex/config.json
};

// One tarvex process in its namespace, killed and reaped on every path out
// of a test.
class tarvex_run {
  public:
    tarvex_run(const std::vector<std::string>& args, const config_files& files)
        : run_(command(args, files)) {}

    bool started() const { return run_.started(); }
    pid_t pid() const { return run_.pid(); }
    // Reads output until it holds text (true) or the time is up.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout) {
        return run_.wait_for(text, timeout);
    }
    // Reads to the end of the output and returns the wait status, or -1 when
    // the process has not ended in time.
    int finish(std::chrono::milliseconds timeout) { return run_.stop(0, timeout, timeout); }
    const std::string& output() const { return run_.output(); }

  private:
    std::vector<std::string> command(const std::vector<std::string>& args,
                                     const config_files& files) const {
        std::string work = dir_.file("work");
        std::string upper = dir_.file("upper");
        std::string overlay_work = dir_.file("overlay-work");
        for (const std::string& d : {work, upper, overlay_work}) mkdir(d.c_str(), 0755);
        if (files.local) write_file(work + "/config.json", files.local);
        std::string system;
        if (files.system) {
            system = dir_.file("system.json");
            write_file(system, files.system);
        }
        std::vector<std::string> wrapper = {
            "unshare", "--mount",  "--net", "--propagation", "private", "/bin/sh", "-c",
            kLauncher, "launcher", upper,   overlay_work,    system,    work};
        std::vector<std::string> argv = {TARVEX_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return target_command(argv, wrapper);
    }

    temp_dir dir_;  // before run_: the command is built in it
    program_run run_;
};

// The output with each log line's time stamp checked and removed.
std::string without_stamps(const std::string& out) {
    static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (INFO|ERROR|WARN) )",
                                  std::regex::multiline);
    return std::regex_replace(out, stamp, "$1 ");
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// The line that says a server without an access token is open to all.
std::string unprotected_warning(int ws_port) {
    return "WARN 未设置访问令牌 (AUTH.TOKEN)：任何能连接WebSocket端口 " + std::to_string(ws_port) +
           " 的人都可以向调制解调器发送命令，并以root身份执行系统命令";
}

const char* const kUsage =
    "用法: " TARVEX_PATH
    " [选项]\n选项:\n  -d           开启调试日志输出\n  -h, --help   显示此帮助信息\n";

}  // namespace

TEST(TarvexE2e, CommandLine) {
    const std::string debug_on = "调试日志已开启\n";
    const std::string unknown_tail = "使用 -h 或 --help 查看帮助信息\n";
    struct command_case {
        std::vector<std::string> args;
        std::string output;
        int code;
    };
    const command_case cases[] = {
        {{"-d", "-h"}, debug_on + kUsage, 0},
        {{"-d", "-d", "--help"}, debug_on + debug_on + kUsage, 0},
        {{"-h", "-x"}, kUsage, 0},
        {{"-x", "-h"}, "未知参数: -x\n" + unknown_tail, 1},
        {{"-dd"}, "未知参数: -dd\n" + unknown_tail, 1},
        {{"-d", "--debug"}, debug_on + "未知参数: --debug\n" + unknown_tail, 1},
    };
    for (const command_case& c : cases) {
        tarvex_run run(c.args, {});
        ASSERT_TRUE(run.started());
        int status = run.finish(10s);
        EXPECT_EQ(exit_code(status), c.code) << c.args[0];
        EXPECT_EQ(run.output(), c.output) << c.args[0];
    }
}

TEST(TarvexE2e, NoConfigurationFileEndsWithStatus1) {
    {
        tarvex_run run({}, {});
        ASSERT_TRUE(run.started());
        EXPECT_EQ(exit_code(run.finish(10s)), 1);
        EXPECT_EQ(run.output(), "");
    }
    tarvex_run run({"-d"}, {});
    ASSERT_TRUE(run.started());
    EXPECT_EQ(exit_code(run.finish(10s)), 1);
    EXPECT_EQ(without_stamps(run.output()),
              "调试日志已开启\n"
              "INFO 使用配置文件: /etc/tarvex/config.json\n"
              "ERROR 无法加载配置文件\n");
}

TEST(TarvexE2e, UnusableTokenStopsTheStartEvenWithoutDebug) {
    tarvex_run run({}, {R"({"AUTH":{"TOKEN_FILE":"/nonexistent/token"}})", nullptr});
    ASSERT_TRUE(run.started());
    EXPECT_EQ(exit_code(run.finish(10s)), 1);
    EXPECT_EQ(without_stamps(run.output()), "ERROR 无法读取访问令牌文件: /nonexistent/token\n");
}

// A configuration file a person got slightly wrong must never start the
// console open: a syntax error stops it with the place of the fault, while
// a byte-order mark and a long list before AUTH still leave it protected.
TEST(TarvexE2e, ConfigurationFailsClosed) {
    const std::string token_json = R"("AUTH": {"TOKEN": "s3cret-token"})";
    std::string origins;
    for (int i = 0; i < 300; i++) origins += R"("https://o)" + std::to_string(i) + R"(.example", )";
    origins.resize(origins.size() - 2);
    const std::string trailing_comma =
        "{\n  \"WEBSOCKET\": {\"ORIGINS\": [\"https://a.example\",]},\n  " + token_json + "\n}\n";
    const std::string with_bom = "\xEF\xBB\xBF{" + token_json + "}\r\n";
    const std::string long_list =
        R"({"WEBSOCKET": {"ORIGINS": [)" + origins + "]}, " + token_json + "}";
    const std::string mis_cased = R"({"Auth": {"TOKEN": "s3cret-token"}})";

    {
        tarvex_run run({}, {trailing_comma.c_str(), nullptr});
        ASSERT_TRUE(run.started());
        EXPECT_EQ(exit_code(run.finish(10s)), 1);
        EXPECT_EQ(without_stamps(run.output()),
                  "ERROR 配置文件 ./config.json 第2行第48列: 多余的逗号\n");
    }
    for (const std::string* text : {&with_bom, &long_list}) {
        tarvex_run run({"-d"}, {text->c_str(), nullptr});
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.wait_for("Waiting for incoming connections...", 10s)) << run.output();
        ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
        EXPECT_EQ(exit_code(run.finish(10s)), 0);
        std::string out = without_stamps(run.output());
        EXPECT_NE(out.find("INFO   访问令牌: 已设置\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("WARN"), std::string::npos) << out;
        EXPECT_EQ(out.find("s3cret-token"), std::string::npos) << out;
    }
    // A mis-cased section is not read, and says so beside the warning that
    // the console is open.
    tarvex_run run({}, {mis_cased.c_str(), nullptr});
    ASSERT_TRUE(run.started());
    ASSERT_TRUE(run.wait_for(unprotected_warning(8765), 10s)) << run.output();
    EXPECT_NE(without_stamps(run.output()).find("WARN 未知的配置项，已忽略: Auth\n"),
              std::string::npos)
        << run.output();
}

TEST(TarvexE2e, ConfigurationOutcomesServersAndStop) {
    const std::string host80(80, 'h');
    const std::string host_json = R"({"WEBSOCKET":{"HOST":")" + host80 + R"("}})";
    struct config_case {
        const char* what;
        config_files files;
        std::string settings;  // the three lines after "服务器配置:"
        std::string host;      // the servers' start-up lines show these
        int ws_port;
        int http_port;
        std::string http_host = "0.0.0.0";
    };
    const config_case cases[] = {
        {"empty object",
         {"{}", nullptr},
         "INFO   WebSocket: 0.0.0.0:8765\nINFO   HTTP: 8001\nINFO   串口: /dev/ttyUSB0 "
         "(tom_modem)\n",
         "0.0.0.0",
         8765,
         8001},
        {"ports as strings",
         {R"({"WEBSOCKET":{"PORT":"9000"},"HTTP":{"PORT":"9001"}})", nullptr},
         "INFO   WebSocket: 0.0.0.0:8765\nINFO   HTTP: 8001\nINFO   串口: /dev/ttyUSB0 "
         "(tom_modem)\n",
         "0.0.0.0",
         8765,
         8001},
        {"every member",
         {R"({"WEBSOCKET":{"HOST":"127.0.0.1","PORT":9000},"HTTP":{"HOST":"127.0.0.1","PORT":9001},)"
          R"("SERIAL":{"PORT":"AUTO","MODE":"direct"}})",
          nullptr},
         "INFO   WebSocket: 127.0.0.1:9000\nINFO   HTTP: 9001\nINFO   串口: AUTO (direct)\n",
         "127.0.0.1",
         9000,
         9001,
         "127.0.0.1"},
        {"system file only",
         {nullptr, R"({"HTTP":{"PORT":7001}})"},
         "INFO   WebSocket: 0.0.0.0:8765\nINFO   HTTP: 7001\nINFO   串口: /dev/ttyUSB0 "
         "(tom_modem)\n",
         "0.0.0.0",
         8765,
         7001},
        {"local file wins",
         {R"({"HTTP":{"PORT":7002}})", R"({"HTTP":{"PORT":7001}})"},
         "INFO   WebSocket: 0.0.0.0:8765\nINFO   HTTP: 7002\nINFO   串口: /dev/ttyUSB0 "
         "(tom_modem)\n",
         "0.0.0.0",
         8765,
         7002},
    };
    for (const config_case& c : cases) {
        tarvex_run run({"-d"}, c.files);
        ASSERT_TRUE(run.started());
        const std::string ws_lines[] = {
            "INFO WebSocket服务器已启动: ws://" + c.host + ":" + std::to_string(c.ws_port),
            "INFO 配置WebSocket服务器...",
            "INFO WebSocket服务器配置: host=" + c.host + ", port=" + std::to_string(c.ws_port) +
                ", thread_loop=0",
            "Waiting for incoming connections...",
            "INFO WebSocket服务器正在监听: " + c.host + ":" + std::to_string(c.ws_port),
        };
        const std::string http_lines[] = {
            "INFO HTTP服务器已启动: http://" + c.http_host + ":" + std::to_string(c.http_port) +
                "/",
            "HTTP Server is running: http://" + c.http_host + ":" + std::to_string(c.http_port) +
                " (root=./web)",
        };
        // Both servers are listening once both have said so.
        ASSERT_TRUE(run.wait_for(ws_lines[4], 10s)) << c.what << run.output();
        ASSERT_TRUE(run.wait_for(http_lines[1], 10s)) << c.what << run.output();
        ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
        EXPECT_EQ(exit_code(run.finish(10s)), 0) << c.what;
        std::string path = c.files.local ? "./config.json" : "/etc/tarvex/config.json";
        std::vector<std::string> main_lines, ws, http;
        for (const std::string& line : lines_of(without_stamps(run.output()))) {
            if (std::find(std::begin(ws_lines), std::end(ws_lines), line) != std::end(ws_lines)) {
                ws.push_back(line);
            } else if (std::find(std::begin(http_lines), std::end(http_lines), line) !=
                       std::end(http_lines)) {
                http.push_back(line);
            } else {
                main_lines.push_back(line);
            }
        }
        // Each thread's lines in its own order; the threads interleave freely.
        EXPECT_EQ(ws, std::vector<std::string>(std::begin(ws_lines), std::end(ws_lines))) << c.what;
        EXPECT_EQ(http, std::vector<std::string>(std::begin(http_lines), std::end(http_lines)))
            << c.what;
        EXPECT_EQ(main_lines,
                  lines_of("调试日志已开启\nINFO 使用配置文件: " + path + "\nINFO 服务器配置:\n" +
                           c.settings + "INFO   访问令牌: 未设置\nINFO   命令执行: 允许\n" +
                           unprotected_warning(c.ws_port) +
                           "\nINFO 收到停止信号，正在关闭服务...\nINFO 服务器已停止\n"))
            << c.what << run.output();
    }

    // A host that does not resolve is fatal for the WebSocket server, after
    // the settings show it cut to 63 bytes.
    tarvex_run run({"-d"}, {host_json.c_str(), nullptr});
    ASSERT_TRUE(run.started());
    EXPECT_EQ(exit_code(run.finish(20s)), 255);
    std::string out = without_stamps(run.output());
    EXPECT_NE(out.find("INFO   WebSocket: " + host80.substr(0, 63) + ":8765\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("INFO WebSocket服务器已启动: ws://" + host80.substr(0, 63) + ":8765\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("getaddrinfo() failed"), std::string::npos) << out;
}

TEST(TarvexE2e, SilentWithoutDebugAndStopsOnSigint) {
    tarvex_run run({}, {"{}", nullptr});
    ASSERT_TRUE(run.started());
    // Nothing is printed, so wait until tarvex itself (not the launcher)
    // catches SIGINT and SIGTERM. Under the emulator, which catches every
    // signal from its start, the servers' lines below show it instead.
    std::string proc = "/proc/" + std::to_string(run.pid());
    const std::string image = target_command({TARVEX_PATH}).front();  // the emulator's, if any
    ASSERT_TRUE(wait_until(
        [&] {
            char exe[4096] = {};
            if (readlink((proc + "/exe").c_str(), exe, sizeof exe - 1) <= 0) return false;
            if (std::string(exe) != image) return false;
            std::string status = read_file(proc + "/status");
            size_t at = status.find("SigCgt:\t");
            if (at == std::string::npos) return false;
            unsigned long long caught = std::stoull(status.substr(at + 8, 16), nullptr, 16);
            unsigned long long wanted = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
            return (caught & wanted) == wanted;
        },
        10s));
    // The servers' own start-up lines are written with or without -d, and
    // so is the warning that anyone can use this one.
    std::vector<std::string> server_lines = {
        "HTTP Server is running: http://0.0.0.0:8001 (root=./web)",
        "Waiting for incoming connections...",
        unprotected_warning(8765),
    };
    for (const std::string& line : server_lines) ASSERT_TRUE(run.wait_for(line, 10s)) << line;
    ASSERT_EQ(kill(run.pid(), SIGINT), 0);
    EXPECT_EQ(exit_code(run.finish(10s)), 0);
    std::vector<std::string> got = lines_of(without_stamps(run.output()));
    std::sort(got.begin(), got.end());
    std::sort(server_lines.begin(), server_lines.end());
    EXPECT_EQ(got, server_lines) << run.output();
}

TEST(TarvexE2e, FaultSignalEndsWithStatus1) {
    tarvex_run run({"-d"}, {"{}", nullptr});
    ASSERT_TRUE(run.started());
    // Once both servers are listening nothing else writes, so the handler's
    // two lines cannot have a server thread's line between them.
    ASSERT_TRUE(run.wait_for("Waiting for incoming connections...", 10s)) << run.output();
    ASSERT_TRUE(run.wait_for("HTTP Server is running", 10s)) << run.output();
    ASSERT_EQ(kill(run.pid(), SIGSEGV), 0);
    EXPECT_EQ(exit_code(run.finish(10s)), 1);
    std::string out = run.output();
    EXPECT_NE(without_stamps(out).find("ERROR 发生段错误 (信号 11)，正在退出...\n"
                                       "ERROR 段错误可能发生在WebSocket库内部\n"),
              std::string::npos)
        << out;
    // The handler stamps its lines itself, in the same layout as the log.
    EXPECT_EQ(without_stamps(out).find('['), std::string::npos) << out;
}

// A stop signal ends every wait at once: the search for the modem's port,
// which no longer holds up the servers, and a wait before they start (a
// token file that is a FIFO nobody writes to, whose opening blocks).
TEST(TarvexE2e, StopSignalEndsEveryWaitAtOnce) {
    constexpr auto kPrompt = 3s;  // well inside procd's 5 s before SIGKILL
    {
        tarvex_run run({"-d"}, {R"({"SERIAL":{"PORT":"qmodem"}})", nullptr});
        ASSERT_TRUE(run.started());
        ASSERT_TRUE(run.wait_for("Waiting for incoming connections...", 30s)) << run.output();
        ASSERT_TRUE(run.wait_for("HTTP Server is running", 30s)) << run.output();
        ASSERT_TRUE(run.wait_for("第 2 次重试读取qmodem配置", 30s)) << run.output();
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
        EXPECT_EQ(exit_code(run.finish(30s)), 0);
        EXPECT_LT(ms_since(start), std::chrono::milliseconds(kPrompt).count());
        std::string out = without_stamps(run.output());
        EXPECT_LT(out.find("INFO   串口: qmodem (tom_modem)\n"), out.find("开始从qmodem配置读取"))
            << out;
        EXPECT_NE(out.find("INFO 收到停止信号，正在关闭服务...\nINFO 服务器已停止\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("使用默认串口"), std::string::npos) << out;
    }
    {
        temp_dir dir;
        const std::string fifo = dir.file("token");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const std::string json = R"({"AUTH":{"TOKEN_FILE":")" + fifo + R"("}})";
        tarvex_run run({"-d"}, {json.c_str(), nullptr});
        ASSERT_TRUE(run.started());
        // Blocked in the open of the FIFO (openat, as the system call the
        // process makes; under the emulator too).
        const std::string syscall = "/proc/" + std::to_string(run.pid()) + "/syscall";
        ASSERT_TRUE(wait_until([&] { return read_file(syscall).rfind("257 ", 0) == 0; }, 30s))
            << read_file(syscall) << run.output();
        auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(kill(run.pid(), SIGTERM), 0);
        EXPECT_EQ(exit_code(run.finish(30s)), 0);
        EXPECT_LT(ms_since(start), std::chrono::milliseconds(kPrompt).count());
        std::string out = without_stamps(run.output());
        EXPECT_NE(out.find("INFO 收到停止信号，正在关闭服务...\nINFO 服务器已停止\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("Waiting for incoming connections"), std::string::npos) << out;
    }
}
