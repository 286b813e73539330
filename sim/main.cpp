// modem-sim: the simulated modem as a program, for shell and Python tests and
// the demo. It serves a pseudo-terminal, says where it is, takes control
// lines on a UNIX socket and logs what the modem hears.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modem_sim.h"
#include "pdu_builder.h"
#include "unique_fd.h"

namespace {

constexpr int MAX_CONTROL_CLIENTS = 8;
constexpr size_t MAX_CONTROL_LINE = size_t{64} * 1024;
constexpr int SEND_TIMEOUT_MS = 10000;

const char USAGE[] =
    "usage: modem-sim [options]\n"
    "       modem-sim --send SOCKET COMMAND...\n"
    "\n"
    "Serves a simulated modem on a fresh pseudo-terminal and prints the port\n"
    "path on the first line of standard output.\n"
    "\n"
    "  --port-file FILE   also write the port path (and a line feed) to FILE\n"
    "  --link PATH        make PATH a symbolic link to the port, removed at exit\n"
    "  --control SOCKET   take control commands on a UNIX socket at SOCKET\n"
    "  --record FILE      append every PDU submitted with AT+CMGS, one hex line each\n"
    "                     (refused ones included)\n"
    "  --commands FILE    append every command line the modem receives\n"
    "  --capacity N       storage capacity that AT+CPMS? reports (default 50)\n"
    "  --no-echo          start with echo off (as after ATE0)\n"
    "  --radio PROFILE    what it says of its network, signal, SIM and itself\n"
    "                     (AT+CREG?, AT+CEREG?, AT+C5GREG?, AT+COPS?, AT+CSQ,\n"
    "                     AT+CESQ, AT+CPIN?, AT+CIMI, AT+CCID, AT+CGSN, AT+CGMI,\n"
    "                     AT+CGMM, AT+CGMR): fixed (default, nothing moves), lte,\n"
    "                     nr (standalone, operator in numeric format at start),\n"
    "                     roaming, legacy (ERROR to AT+CCID and AT+C5GREG?);\n"
    "                     a maker's 5G module on LTE, NR with an LTE anchor or\n"
    "                     NR alone, answering its own serving-cell command too:\n"
    "                     quectel-lte, quectel-nsa, quectel-sa (AT+QENG=\"servingcell\"),\n"
    "                     simcom-lte, simcom-nsa, simcom-sa (AT+CPSI?),\n"
    "                     fibocom-lte, fibocom-nsa, fibocom-sa (AT+GTCCINFO?);\n"
    "                     the signal of all but fixed moves over time\n"
    "  --pace MS          a real modem's pace: answers MS late, in pieces at\n"
    "                     115200 bit/s\n"
    "  --background       detach once serving: print the port path and return\n"
    "  --pid-file FILE    write the serving process id to FILE\n"
    "  --send SOCKET CMD  send one control command to a running modem-sim, print\n"
    "                     its reply; exit status 0 when the reply is \"ok\"\n"
    "  -h, --help         this text\n"
    "\n"
    "Stops cleanly on SIGTERM, SIGINT or the control command \"quit\".\n"
    "\n"
    "Control commands, one per line; each gets one reply line, \"ok [data]\" or\n"
    "\"error <reason>\". TEXT arguments take the rest of the line; in RAW\n"
    "arguments \\r, \\n, \\xHH and \\\\ are escapes.\n"
    "  ping | port | quit\n"
    "  add HEX                      store a PDU at the lowest free index -> ok INDEX\n"
    "  store INDEX HEX [STAT]       store a PDU at INDEX (STAT 0..3, default 0)\n"
    "  add-text SENDER TEXT         store a message built from SENDER and TEXT,\n"
    "                               7-bit when possible, else UCS-2, in parts when\n"
    "                               long, stamped with the local time -> ok INDEX...\n"
    "  delete INDEX | clear | count | list (-> ok INDEX:STAT:HEX ...)\n"
    "  capacity N | echo on|off | radio PROFILE\n"
    "  handover                     serve from the other of two neighbouring cells\n"
    "  silent on|off | delay MS | need-cr on|off | garbage on|off\n"
    "  pace MS                      a real modem's pace (0: off; kept by reset-faults)\n"
    "  submit-error CODE [AFTER]    refuse submissions with +CMS ERROR: CODE once\n"
    "                               AFTER more have been accepted (0: off)\n"
    "  no-prompt on|off\n"
    "  fail PREFIX FINAL_LINE       e.g. fail AT+CSCS +CME ERROR: 10\n"
    "  reply PREFIX RAW             exact bytes after the echo\n"
    "  reset-faults\n"
    "  send RAW                     write RAW to the port now (unsolicited)\n"
    "  submitted                    -> ok HEX ... (every submission so far)\n";

struct options {
    std::string port_file, link, control, record, commands, pid_file;
    int capacity = SIM_DEFAULT_CAPACITY;
    sim_radio_profile radio = sim_radio_profile::fixed;
    int pace_ms = 0;
    bool no_echo = false;
    bool background = false;
};

void append_line(const std::string& path, const std::string& text) {
    if (path.empty()) return;
    unique_fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd) return;
    std::string line = text + "\n";
    ssize_t r = write(fd.get(), line.data(), line.size());
    (void)r;
}

// Written whole under a temporary name, then renamed, so a reader never sees half.
bool write_file_atomic(const std::string& path, const std::string& text) {
    std::string tmp = path + ".tmp";
    {
        unique_fd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!fd) return false;
        if (write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            return false;
    }
    return rename(tmp.c_str(), path.c_str()) == 0;
}

std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        if (c == 'r') {
            out += '\r';
        } else if (c == 'n') {
            out += '\n';
        } else if (c == 'x' && i + 2 < s.size()) {
            out += static_cast<char>(strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

bool parse_number(const std::string& s, int& out) {
    if (s.empty() || s.size() > 9) return false;
    char* end = nullptr;
    long v = strtol(s.c_str(), &end, 10);
    if (*end != '\0') return false;
    out = static_cast<int>(v);
    return true;
}

// First word and the rest of the line after one space.
std::pair<std::string, std::string> split_word(const std::string& s) {
    size_t sp = s.find(' ');
    if (sp == std::string::npos) return {s, ""};
    return {s.substr(0, sp), s.substr(sp + 1)};
}

sms_time local_now() {
    time_t t = time(nullptr);
    struct tm tm {};
    localtime_r(&t, &tm);
    sms_time st;
    st.year = tm.tm_year + 1900;
    st.month = tm.tm_mon + 1;
    st.day = tm.tm_mday;
    st.hour = tm.tm_hour;
    st.minute = tm.tm_min;
    st.second = tm.tm_sec;
    st.zone_quarters = static_cast<int>(tm.tm_gmtoff / 900);
    return st;
}

struct server {
    options opt;
    std::unique_ptr<modem_sim> sim;
    int next_ref = 1;
    bool quit = false;

    std::string handle(const std::string& line);
};

std::string server::handle(const std::string& line) {
    const auto words = split_word(line);
    const std::string& cmd = words.first;
    const std::string& rest = words.second;
    auto on_off = [&](void (modem_sim::*set)(bool)) -> std::string {
        if (rest != "on" && rest != "off") return "error expected on or off";
        (sim.get()->*set)(rest == "on");
        return "ok";
    };
    int n = 0;
    if (cmd == "ping") return "ok";
    if (cmd == "port") return "ok " + sim->port();
    if (cmd == "quit") {
        quit = true;
        return "ok";
    }
    if (cmd == "add") {
        if (tpdu_length(rest) < 0) return "error not a hex PDU";
        int index = sim->store_next(rest);
        return index < 0 ? "error storage full" : "ok " + std::to_string(index);
    }
    if (cmd == "store") {
        auto [idx, tail] = split_word(rest);
        auto [hex, stat_text] = split_word(tail);
        int stat = 0;
        if (!parse_number(idx, n) || tpdu_length(hex) < 0 ||
            (!stat_text.empty() && (!parse_number(stat_text, stat) || stat < 0 || stat > 3))) {
            return "error usage: store INDEX HEX [STAT]";
        }
        return sim->store(n, hex, stat) ? "ok " + std::to_string(n) : "error index out of range";
    }
    if (cmd == "add-text") {
        auto [sender, text] = split_word(rest);
        if (sender.empty()) return "error usage: add-text SENDER TEXT";
        sms_deliver msg;
        msg.sender = sender;
        msg.text = text;
        msg.time = local_now();
        msg.alphabet = gsm7_encodable(text) ? sms_alphabet::gsm7 : sms_alphabet::ucs2;
        msg.concat.ref = next_ref;
        auto parts = build_deliver_parts(msg);
        if (!parts) return "error cannot encode this sender or text";
        if (parts->size() > 1) next_ref = next_ref % 255 + 1;
        std::string reply = "ok";
        for (const auto& pdu : *parts) {
            int index = sim->store_next(pdu);
            if (index < 0) return "error storage full";
            reply += " " + std::to_string(index);
        }
        return reply;
    }
    if (cmd == "delete") {
        if (!parse_number(rest, n)) return "error usage: delete INDEX";
        return sim->remove(n) ? "ok" : "error nothing stored at " + rest;
    }
    if (cmd == "clear") {
        sim->clear_storage();
        return "ok";
    }
    if (cmd == "count") return "ok " + std::to_string(sim->stored_count());
    if (cmd == "list") {
        std::string reply = "ok";
        for (const auto& [index, m] : sim->storage()) {
            reply += " " + std::to_string(index) + ":" + std::to_string(m.stat) + ":" + m.pdu;
        }
        return reply;
    }
    if (cmd == "capacity") {
        if (!parse_number(rest, n) || n < 0) return "error usage: capacity N";
        sim->set_capacity(n);
        return "ok";
    }
    if (cmd == "echo") return on_off(&modem_sim::set_echo);
    if (cmd == "radio") {
        auto profile = sim_radio_profile_named(rest);
        if (!profile) return "error usage: radio PROFILE (modem-sim --help)";
        sim->set_radio(*profile);
        return "ok";
    }
    if (cmd == "handover") {
        sim->handover();
        return "ok";
    }
    if (cmd == "silent") return on_off(&modem_sim::set_silent);
    if (cmd == "need-cr") return on_off(&modem_sim::set_need_extra_cr);
    if (cmd == "garbage") return on_off(&modem_sim::set_garbage);
    if (cmd == "no-prompt") return on_off(&modem_sim::set_no_prompt);
    if (cmd == "delay") {
        if (!parse_number(rest, n) || n < 0) return "error usage: delay MS";
        sim->set_delay(std::chrono::milliseconds(n));
        return "ok";
    }
    if (cmd == "pace") {
        if (!parse_number(rest, n) || n < 0) return "error usage: pace MS";
        sim->set_pace(std::chrono::milliseconds(n));
        return "ok";
    }
    if (cmd == "submit-error") {
        auto [code, after] = split_word(rest);
        int skip = 0;
        if (!parse_number(code, n) || n < 0 ||
            (!after.empty() && (!parse_number(after, skip) || skip < 0)))
            return "error usage: submit-error CODE [AFTER]";
        sim->set_submit_error(n, skip);
        return "ok";
    }
    if (cmd == "fail" || cmd == "reply") {
        auto [prefix, text] = split_word(rest);
        if (prefix.empty() || text.empty()) return "error usage: " + cmd + " PREFIX TEXT";
        if (cmd == "fail") {
            sim->fail_command(prefix, text);
        } else {
            sim->set_reply(prefix, unescape(text));
        }
        return "ok";
    }
    if (cmd == "reset-faults") {
        sim->reset_faults();
        return "ok";
    }
    if (cmd == "send") {
        sim->send_raw(unescape(rest));
        return "ok";
    }
    if (cmd == "submitted") {
        std::string reply = "ok";
        for (const auto& s : sim->submissions()) reply += " " + s.pdu;
        return reply;
    }
    return "error unknown command: " + cmd;
}

bool parse_args(int argc, char** argv, options& opt) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string num;
        if (a == "--port-file") {
            if (!value(opt.port_file)) return false;
        } else if (a == "--link") {
            if (!value(opt.link)) return false;
        } else if (a == "--control") {
            if (!value(opt.control)) return false;
        } else if (a == "--record") {
            if (!value(opt.record)) return false;
        } else if (a == "--commands") {
            if (!value(opt.commands)) return false;
        } else if (a == "--pid-file") {
            if (!value(opt.pid_file)) return false;
        } else if (a == "--capacity") {
            if (!value(num) || !parse_number(num, opt.capacity) || opt.capacity < 0) return false;
        } else if (a == "--radio") {
            if (!value(num)) return false;
            auto profile = sim_radio_profile_named(num);
            if (!profile) return false;
            opt.radio = *profile;
        } else if (a == "--pace") {
            if (!value(num) || !parse_number(num, opt.pace_ms) || opt.pace_ms < 0) return false;
        } else if (a == "--no-echo") {
            opt.no_echo = true;
        } else if (a == "--background") {
            opt.background = true;
        } else {
            return false;
        }
    }
    return true;
}

unique_fd listen_unix(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return unique_fd();
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());  // stale
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd.get(), MAX_CONTROL_CLIENTS) != 0) {
        return unique_fd();
    }
    return fd;
}

int send_command(const std::string& path, int argc, char** argv, int first) {
    std::string line;
    for (int i = first; i < argc; i++) {
        if (i > first) line += ' ';
        line += argv[i];
    }
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return 2;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    unique_fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        fprintf(stderr, "modem-sim: cannot connect to %s: %s\n", path.c_str(), strerror(errno));
        return 2;
    }
    line += '\n';
    if (write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 2;
    std::string reply;
    char buf[4096];
    while (reply.find('\n') == std::string::npos) {
        pollfd p{fd.get(), POLLIN, 0};
        if (poll(&p, 1, SEND_TIMEOUT_MS) <= 0) break;
        ssize_t n = read(fd.get(), buf, sizeof buf);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    fputs(reply.c_str(), stdout);
    if (reply.empty() || reply.back() != '\n') fputc('\n', stdout);
    return reply.compare(0, 2, "ok") == 0 ? 0 : 1;
}

struct control_client {
    unique_fd fd;
    std::string buf;
};

// Serves until a stop signal or "quit". ready_fd (if not -1) gets the port
// path once everything is set up, for a waiting --background parent.
int serve(const options& opt, int ready_fd) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    // Blocked before the simulator's thread starts, so only signalfd sees them.
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    unique_fd sfd(signalfd(-1, &stop_signals, SFD_CLOEXEC));

    server srv;
    srv.opt = opt;
    srv.sim = modem_sim::start();
    if (!srv.sim || !sfd) {
        fprintf(stderr, "modem-sim: cannot open a pseudo-terminal\n");
        return 1;
    }
    srv.sim->set_capacity(opt.capacity);
    if (opt.no_echo) srv.sim->set_echo(false);
    srv.sim->set_radio(opt.radio);
    if (opt.pace_ms > 0) srv.sim->set_pace(std::chrono::milliseconds(opt.pace_ms));
    std::string record = opt.record;
    std::string commands = opt.commands;
    srv.sim->on_submission([record](const sim_submission& s) { append_line(record, s.pdu); });
    srv.sim->on_command([commands](const std::string& l) { append_line(commands, l); });

    unique_fd listener;
    if (!opt.control.empty()) {
        listener = listen_unix(opt.control);
        if (!listener) {
            fprintf(stderr, "modem-sim: cannot listen on %s: %s\n", opt.control.c_str(),
                    strerror(errno));
            return 1;
        }
    }
    bool linked = false;
    if (!opt.link.empty()) {
        struct stat st {};
        if (lstat(opt.link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(opt.link.c_str());
        if (symlink(srv.sim->port().c_str(), opt.link.c_str()) != 0) {
            fprintf(stderr, "modem-sim: cannot link %s: %s\n", opt.link.c_str(), strerror(errno));
            return 1;
        }
        linked = true;
    }
    if (!opt.pid_file.empty()) write_file_atomic(opt.pid_file, std::to_string(getpid()) + "\n");
    if (!opt.port_file.empty() && !write_file_atomic(opt.port_file, srv.sim->port() + "\n")) {
        fprintf(stderr, "modem-sim: cannot write %s\n", opt.port_file.c_str());
        return 1;
    }
    std::string announce = srv.sim->port() + "\n";
    if (ready_fd >= 0) {
        ssize_t r = write(ready_fd, announce.data(), announce.size());
        (void)r;
        close(ready_fd);
    } else {
        fputs(announce.c_str(), stdout);
        fflush(stdout);
    }

    std::vector<control_client> clients;
    while (!srv.quit) {
        std::vector<pollfd> fds;
        fds.push_back({sfd.get(), POLLIN, 0});
        fds.push_back({listener ? listener.get() : -1, POLLIN, 0});
        for (auto& c : clients) fds.push_back({c.fd.get(), POLLIN, 0});
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents & POLLIN) break;
        for (size_t i = 0; i < clients.size(); i++) {
            if (!(fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t n = read(clients[i].fd.get(), buf, sizeof buf);
            if (n <= 0) {
                clients[i].fd.reset();
                continue;
            }
            clients[i].buf.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = clients[i].buf.find('\n')) != std::string::npos) {
                std::string line = clients[i].buf.substr(0, nl);
                clients[i].buf.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                std::string reply = srv.handle(line) + "\n";
                ssize_t w = write(clients[i].fd.get(), reply.data(), reply.size());
                (void)w;
            }
            if (clients[i].buf.size() > MAX_CONTROL_LINE) clients[i].fd.reset();
        }
        clients.erase(std::remove_if(clients.begin(), clients.end(),
                                     [](const control_client& c) { return !c.fd; }),
                      clients.end());
        if (listener && (fds[1].revents & POLLIN)) {
            unique_fd c(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (c && clients.size() < MAX_CONTROL_CLIENTS) clients.push_back({std::move(c), {}});
        }
    }
    if (linked) unlink(opt.link.c_str());
    if (listener) unlink(opt.control.c_str());
    if (!opt.pid_file.empty()) unlink(opt.pid_file.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        fputs(USAGE, stdout);
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "--send") == 0) {
        if (argc < 4) {
            fputs(USAGE, stderr);
            return 2;
        }
        return send_command(argv[2], argc, argv, 3);
    }
    options opt;
    if (!parse_args(argc, argv, opt)) {
        fputs(USAGE, stderr);
        return 2;
    }
    if (!opt.background) return serve(opt, -1);

    // Detach: the child serves; the parent waits until it is ready, prints the
    // port path and returns, so one call from a script starts a modem.
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return 1;
    pid_t pid = fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        close(ready[0]);
        setsid();
        unique_fd devnull(open("/dev/null", O_RDWR | O_CLOEXEC));
        if (devnull) {
            dup2(devnull.get(), STDIN_FILENO);
            dup2(devnull.get(), STDOUT_FILENO);
            dup2(devnull.get(), STDERR_FILENO);  // a caller's pipe must see its end
        }
        _exit(serve(opt, ready[1]));
    }
    close(ready[1]);
    unique_fd rd(ready[0]);
    std::string port;
    char buf[256];
    ssize_t n;
    while ((n = read(rd.get(), buf, sizeof buf)) > 0) port.append(buf, static_cast<size_t>(n));
    if (port.empty()) return 1;
    fputs(port.c_str(), stdout);
    return 0;
}
