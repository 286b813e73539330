#include "modem_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "pdu_builder.h"
#include "radio_sim.h"
#include "unique_fd.h"

namespace {

using clock_type = std::chrono::steady_clock;

constexpr size_t SIM_MAX_LINE = 560;                   // longer command lines get ERROR
constexpr size_t SIM_MAX_PDU_TEXT = 1024;              // hex characters kept after the prompt
constexpr size_t SIM_MAX_OUTPUT = size_t{256} * 1024;  // unsent output beyond this is dropped
constexpr size_t SIM_MAX_HISTORY = 4096;               // commands and submissions remembered
constexpr size_t SIM_READ_CHUNK = 512;
constexpr auto SIM_PDU_ENTRY_TIMEOUT = std::chrono::seconds(10);

constexpr char CTRL_Z = 0x1A;
constexpr char ESC = 0x1B;
constexpr char BACKSPACE = 0x08;

// +CMS ERROR codes (3GPP TS 27.005).
constexpr int CMS_OPERATION_NOT_ALLOWED = 302;
constexpr int CMS_INVALID_PDU_PARAMETER = 304;
constexpr int CMS_INVALID_MEMORY_INDEX = 321;

constexpr const char* SIM_SMSC = "+8613800100500";
constexpr const char* SIM_INFO[] = {"Manufacturer: Simulated", "Model: Modem Simulator",
                                    "Revision: 1.0"};

// Bytes a device that is no modem might send back.
const std::string GARBAGE("\xFE\x7F\x13~#\x80\x00%\x9C\x05\xFF", 11);

struct timed_output {
    clock_type::time_point due;
    bool wait_cr = false;  // held until an empty command line arrives
    std::string bytes;
};

std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(' ');
    if (b == std::string::npos) return "";
    size_t e = s.find_last_not_of(' ');
    return s.substr(b, e - b + 1);
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// A plain decimal number, nothing else.
bool parse_int(const std::string& s, int& out) {
    if (s.empty() || s.size() > 6) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

std::string final_result(const std::string& code) {
    return "\r\n" + code + "\r\n";
}

const std::string RESULT_OK = "\r\nOK\r\n";
const std::string RESULT_ERROR = "\r\nERROR\r\n";

std::string lines_then_ok(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += "\r\n" + l;
    return out + "\r\n\r\nOK\r\n";
}

std::string cms_error(int code) {
    return final_result("+CMS ERROR: " + std::to_string(code));
}

bool hex_bytes(const std::string& hex, std::vector<uint8_t>& out) {
    if (hex.empty() || hex.size() % 2 != 0) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = nibble(hex[i]);
        int lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

// What a network would refuse: anything but a well-formed SMS-SUBMIT whose
// user data fits one message and fills the PDU exactly.
bool valid_submit(const std::string& hex) {
    std::vector<uint8_t> b;
    if (!hex_bytes(hex, b)) return false;
    size_t n = b.size();
    size_t i = 1 + b[0];
    if (i + 4 > n) return false;
    uint8_t fo = b[i++];
    if ((fo & 0x03) != 0x01) return false;
    int vpf = (fo >> 3) & 0x03;
    bool udhi = (fo & 0x40) != 0;
    i++;  // message reference
    size_t da_digits = b[i++];
    if (da_digits > 20) return false;
    i++;  // type of address
    i += (da_digits + 1) / 2;
    i += 2;  // protocol identifier, data coding scheme
    if (i > n) return false;
    uint8_t dcs = b[i - 1];
    i += vpf == 0 ? 0 : vpf == 2 ? 1 : 7;
    if (i >= n) return false;
    size_t udl = b[i++];

    int group = dcs >> 4;
    int alphabet;  // 0 GSM 7-bit, 1 8-bit, 2 UCS-2
    if (group <= 7) {
        alphabet = (dcs >> 2) & 0x03;
        if (alphabet == 3) return false;
    } else if (group == 0xC || group == 0xD) {
        alphabet = 0;
    } else if (group == 0xE) {
        alphabet = 2;
    } else if (group == 0xF) {
        alphabet = (dcs & 0x04) ? 1 : 0;
    } else {
        return false;
    }
    size_t octets;
    if (alphabet == 0) {
        if (udl > static_cast<size_t>(SMS_MAX_SEPTETS)) return false;
        octets = (udl * 7 + 7) / 8;
    } else {
        if (udl > static_cast<size_t>(SMS_MAX_OCTETS)) return false;
        octets = udl;
    }
    if (n - i != octets) return false;
    if (udhi && (octets == 0 || b[i] >= octets)) return false;
    return true;
}

struct override_reply {
    std::string prefix;  // upper case
    std::string raw;
};

}  // namespace

struct modem_sim::state {
    unique_fd master;
    unique_fd slave_keep;  // keeps the terminal alive while no client has it open
    unique_fd wake;        // eventfd: stop, or injected output waiting
    std::string port;
    std::thread thread;

    std::mutex mu;  // guards everything below
    bool stop = false;
    std::map<int, sim_message> storage;
    int capacity = SIM_DEFAULT_CAPACITY;
    std::deque<sim_submission> submissions;
    std::deque<std::string> commands;
    std::string injected;
    bool echo = true;
    bool silent = false;
    std::chrono::milliseconds delay{0};
    std::chrono::milliseconds pace{0};
    bool need_cr = false;
    bool garbage = false;
    int submit_error = 0;
    int submit_error_after = 0;  // submissions still accepted before submit_error applies
    bool no_prompt = false;
    std::vector<override_reply> overrides;
    std::function<void(const std::string&)> command_cb;
    std::function<void(const sim_submission&)> submission_cb;
    int cmgf = 0;
    std::string cscs = "GSM";
    int next_mr = 0;
    sim_radio radio;
    std::string link;  // link_port's, made while plugged in
    bool unplugged = false;
    clock_type::time_point started = clock_type::now();  // the radio's figures move from here

    // Thread-only state.
    std::string line;
    bool line_overflow = false;
    bool pdu_entry = false;
    int announced = 0;
    std::string pdu_text;
    bool pdu_overflow = false;
    clock_type::time_point entry_deadline;
    std::deque<timed_output> pending;
    std::string out;

    void run();
    void feed(const char* data, size_t n);
    void emit_now(const std::string& bytes);
    void answer(const std::string& bytes);
    void answer_paced(const std::string& bytes);
    void end_line();
    std::string execute(const std::string& cmd);
    void finish_pdu();
    void release_held();
    std::string list_messages(int stat);
    void remember(std::string cmd);
    int first_free_index() const;
    bool index_ok(int index) const {
        return index >= SIM_FIRST_INDEX && index < SIM_FIRST_INDEX + capacity;
    }
    void kick() {
        uint64_t one = 1;
        ssize_t r = write(wake.get(), &one, sizeof one);
        (void)r;  // a full counter still wakes the thread
    }
};

std::unique_ptr<modem_sim> modem_sim::start() {
    auto s = std::make_unique<state>();
    s->master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!s->master || grantpt(s->master.get()) != 0 || unlockpt(s->master.get()) != 0) {
        return nullptr;
    }
    char name[128];
    if (ptsname_r(s->master.get(), name, sizeof name) != 0) return nullptr;
    s->port = name;
    s->slave_keep.reset(open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
    if (!s->slave_keep) return nullptr;
    // Raw from the start: the line discipline must neither echo our answers
    // back to us nor turn carriage returns into line feeds.
    termios tio{};
    if (tcgetattr(s->slave_keep.get(), &tio) == 0) {
        cfmakeraw(&tio);
        cfsetispeed(&tio, B115200);
        cfsetospeed(&tio, B115200);
        tcsetattr(s->slave_keep.get(), TCSANOW, &tio);
    }
    s->wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!s->wake) return nullptr;
    state* raw = s.get();
    try {
        s->thread = std::thread([raw] { raw->run(); });
    } catch (const std::system_error&) {
        return nullptr;
    }
    return std::unique_ptr<modem_sim>(new modem_sim(std::move(s)));
}

modem_sim::modem_sim(std::unique_ptr<state> s) : s_(std::move(s)) {}

modem_sim::~modem_sim() {
    {
        std::lock_guard<std::mutex> lock(s_->mu);
        s_->stop = true;
        if (!s_->link.empty()) unlink(s_->link.c_str());
    }
    s_->kick();
    if (s_->thread.joinable()) s_->thread.join();
}

const std::string& modem_sim::port() const {
    return s_->port;
}

void modem_sim::state::run() {
    char buf[SIM_READ_CHUNK];
    for (;;) {
        int timeout_ms = -1;
        {
            std::lock_guard<std::mutex> lock(mu);
            if (stop) return;
            out += injected;
            injected.clear();
            auto now = clock_type::now();
            while (!pending.empty() && !pending.front().wait_cr && pending.front().due <= now) {
                emit_now(pending.front().bytes);
                pending.pop_front();
            }
            if (pdu_entry && entry_deadline <= now) {
                // The sender went away between prompt and Ctrl-Z: back to commands.
                pdu_entry = false;
                pdu_text.clear();
            }
            auto next = clock_type::time_point::max();
            if (!pending.empty() && !pending.front().wait_cr) next = pending.front().due;
            if (pdu_entry) next = std::min(next, entry_deadline);
            if (next != clock_type::time_point::max()) {
                auto ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
                timeout_ms = static_cast<int>(std::clamp<long long>(ms, 0, 60000));
            }
        }
        if (!out.empty()) {
            ssize_t n = write(master.get(), out.data(), out.size());
            if (n > 0) out.erase(0, static_cast<size_t>(n));
        }
        short events = static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT));
        pollfd fds[2] = {{master.get(), events, 0}, {wake.get(), POLLIN, 0}};
        if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN) {
            uint64_t v;
            ssize_t r = read(wake.get(), &v, sizeof v);
            (void)r;
        }
        if (fds[0].revents & POLLIN) {
            ssize_t n = read(master.get(), buf, sizeof buf);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mu);
                feed(buf, static_cast<size_t>(n));
            }
        }
        // The slave side is held open by us, so the master never hangs up;
        // an error condition would make poll return at once for ever.
        if (fds[0].revents & (POLLERR | POLLNVAL)) return;
    }
}

// Queues bytes for the terminal; the thread writes them as it can take them.
void modem_sim::state::emit_now(const std::string& bytes) {
    if (out.size() + bytes.size() > SIM_MAX_OUTPUT) return;  // nobody is reading
    out += bytes;
}

// An answer goes out after the requested delay, or once an extra carriage
// return came; the echo never waits.
void modem_sim::state::answer(const std::string& bytes) {
    if (bytes.empty() || silent) return;
    if (pace.count() > 0) {
        answer_paced(bytes);
        return;
    }
    if (!need_cr && delay.count() == 0 && pending.empty()) {
        emit_now(bytes);
        return;
    }
    pending.push_back({clock_type::now() + delay, need_cr, bytes});
}

// After the answer delay, one piece at a time, each due when the line would
// have carried the one before it; never ahead of an answer still waiting.
void modem_sim::state::answer_paced(const std::string& bytes) {
    constexpr long kBitsPerByte = 10;
    auto due = clock_type::now() + delay + pace;
    if (!pending.empty()) due = std::max(due, pending.back().due);
    for (size_t at = 0; at < bytes.size(); at += SIM_PACE_PIECE) {
        std::string piece = bytes.substr(at, SIM_PACE_PIECE);
        pending.push_back({due, need_cr, piece});
        due += std::chrono::microseconds(static_cast<long>(piece.size()) * kBitsPerByte * 1000000 /
                                         SIM_PACE_BIT_RATE);
    }
}

void modem_sim::state::release_held() {
    auto due = clock_type::now() + delay;
    for (auto& p : pending) {
        if (p.wait_cr) {
            p.wait_cr = false;
            p.due = due;
        }
    }
}

void modem_sim::state::remember(std::string cmd) {
    if (command_cb) command_cb(cmd);
    if (commands.size() >= SIM_MAX_HISTORY) commands.pop_front();
    commands.push_back(std::move(cmd));
}

void modem_sim::state::feed(const char* data, size_t n) {
    for (size_t k = 0; k < n; k++) {
        char c = data[k];
        if (pdu_entry) {
            if (c == CTRL_Z) {
                finish_pdu();
                continue;
            }
            if (c == ESC) {  // the sender cancels the message
                pdu_entry = false;
                pdu_text.clear();
                answer(final_result("OK"));
                continue;
            }
            if (echo && !silent && !garbage) emit_now(std::string(1, c));
            if (c == '\r') {
                release_held();
                continue;
            }
            if (c == '\n') continue;
            if (pdu_text.size() < SIM_MAX_PDU_TEXT) {
                pdu_text += c;
            } else {
                pdu_overflow = true;
            }
            continue;
        }
        if (c == CTRL_Z || c == ESC) {  // abandons the line typed so far
            line.clear();
            line_overflow = false;
            continue;
        }
        if (echo && !silent && !garbage) emit_now(std::string(1, c));
        if (c == '\r') {
            end_line();
        } else if (c == '\n') {
            // A line feed after the carriage return is tolerated and ignored.
        } else if (c == BACKSPACE) {
            if (!line.empty()) line.pop_back();
        } else if (line.size() < SIM_MAX_LINE) {
            line += c;
        } else {
            line_overflow = true;
        }
    }
}

void modem_sim::state::end_line() {
    std::string raw = line;
    bool overflow = line_overflow;
    line.clear();
    line_overflow = false;
    remember(raw);
    if (trim(raw).empty()) {
        release_held();
        return;
    }
    // A command starts at "AT" (either case); what came before it is noise.
    size_t at = std::string::npos;
    for (size_t i = 0; i + 1 < raw.size(); i++) {
        if ((raw[i] == 'A' || raw[i] == 'a') && (raw[i + 1] == 'T' || raw[i + 1] == 't')) {
            at = i;
            break;
        }
    }
    if (silent || at == std::string::npos) return;
    if (garbage) {
        answer(GARBAGE);
        return;
    }
    if (overflow) {
        answer(final_result("ERROR"));
        return;
    }
    answer(execute(raw.substr(at)));
}

std::string modem_sim::state::execute(const std::string& cmd) {
    const std::string up = upper(cmd);
    const override_reply* best = nullptr;
    for (const auto& o : overrides) {
        if (starts_with(up, o.prefix) &&
            (best == nullptr || o.prefix.size() > best->prefix.size())) {
            best = &o;
        }
    }
    if (best != nullptr) return best->raw;

    const std::string body = trim(up.substr(2));
    auto arg_after = [&](const std::string& name) { return trim(body.substr(name.size())); };

    if (body.empty()) return RESULT_OK;
    if (body == "I" || body == "I0") {
        return lines_then_ok(std::vector<std::string>(std::begin(SIM_INFO), std::end(SIM_INFO)));
    }
    if (body == "E" || body == "E0" || body == "E1") {
        echo = body == "E1";
        return RESULT_OK;
    }
    if (body == "Z" || body == "Z0") {
        echo = true;
        cmgf = 0;
        return RESULT_OK;
    }
    const double running_s = std::chrono::duration<double>(clock_type::now() - started).count();
    if (auto r = sim_radio_answer(radio, body, running_s)) {
        if (r->final_line != "OK") return final_result(r->final_line);
        return r->lines.empty() ? RESULT_OK : lines_then_ok(r->lines);
    }
    if (body == "+CSQ=?") return lines_then_ok({"+CSQ: (0-31,99),(0-7,99)"});
    if (body == "+CSCA?") return lines_then_ok({std::string("+CSCA: \"") + SIM_SMSC + "\",145"});

    if (starts_with(body, "+CMGF")) {
        std::string a = arg_after("+CMGF");
        if (a == "?") return lines_then_ok({"+CMGF: " + std::to_string(cmgf)});
        if (a == "=?") return lines_then_ok({"+CMGF: (0,1)"});
        if (a == "=0" || a == "=1") {
            cmgf = a[1] - '0';
            return RESULT_OK;
        }
        return RESULT_ERROR;
    }
    if (starts_with(body, "+CSCS")) {
        std::string a = arg_after("+CSCS");
        if (a == "?") return lines_then_ok({"+CSCS: \"" + cscs + "\""});
        if (a == "=?") return lines_then_ok({"+CSCS: (\"GSM\",\"IRA\",\"UCS2\")"});
        if (starts_with(a, "=")) {
            std::string v = trim(a.substr(1));
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
            if (v == "GSM" || v == "IRA" || v == "UCS2") {
                cscs = v;
                return RESULT_OK;
            }
        }
        return RESULT_ERROR;
    }
    const int used = static_cast<int>(storage.size());
    if (starts_with(body, "+CPMS")) {
        std::string a = arg_after("+CPMS");
        std::string u = std::to_string(used) + "," + std::to_string(capacity);
        if (a == "?") {
            return lines_then_ok({"+CPMS: \"SM\"," + u + ",\"SM\"," + u + ",\"SM\"," + u});
        }
        if (a == "=?") {
            return lines_then_ok(
                {"+CPMS: (\"SM\",\"ME\",\"MT\"),(\"SM\",\"ME\",\"MT\"),(\"SM\",\"ME\",\"MT\")"});
        }
        if (starts_with(a, "=") && a.size() > 1) {
            // Every memory name maps to the one storage this modem has.
            std::string names = a.substr(1);
            size_t start = 0;
            int count = 0;
            for (;;) {
                size_t comma = names.find(',', start);
                std::string v = trim(names.substr(
                    start, comma == std::string::npos ? std::string::npos : comma - start));
                if (v != "\"SM\"" && v != "\"ME\"" && v != "\"MT\"")
                    return cms_error(CMS_OPERATION_NOT_ALLOWED);
                count++;
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
            if (count > 3) return RESULT_ERROR;
            return lines_then_ok({"+CPMS: " + u + "," + u + "," + u});
        }
        return RESULT_ERROR;
    }
    if (starts_with(body, "+CMGL")) {
        std::string a = arg_after("+CMGL");
        if (a == "=?") return lines_then_ok({"+CMGL: (0-4)"});
        if (cmgf != 0) return cms_error(CMS_OPERATION_NOT_ALLOWED);  // only PDU mode is served
        int stat = 0;
        if (!a.empty() &&
            !(starts_with(a, "=") && parse_int(trim(a.substr(1)), stat) && stat <= 4)) {
            return cms_error(CMS_INVALID_PDU_PARAMETER);
        }
        return list_messages(stat);
    }
    if (starts_with(body, "+CMGR")) {
        std::string a = arg_after("+CMGR");
        int index = 0;
        if (!starts_with(a, "=") || !parse_int(trim(a.substr(1)), index)) return RESULT_ERROR;
        if (cmgf != 0) return cms_error(CMS_OPERATION_NOT_ALLOWED);
        if (!index_ok(index)) return cms_error(CMS_INVALID_MEMORY_INDEX);
        auto it = storage.find(index);
        if (it == storage.end()) return RESULT_OK;
        std::string out_text = lines_then_ok({"+CMGR: " + std::to_string(it->second.stat) + ",," +
                                                  std::to_string(tpdu_length(it->second.pdu)),
                                              it->second.pdu});
        if (it->second.stat == SIM_STAT_REC_UNREAD) it->second.stat = SIM_STAT_REC_READ;
        return out_text;
    }
    if (starts_with(body, "+CMGD")) {
        std::string a = arg_after("+CMGD");
        if (a == "=?")
            return lines_then_ok({"+CMGD: (0-" + std::to_string(capacity - 1) + "),(0-4)"});
        if (!starts_with(a, "=")) return RESULT_ERROR;
        std::string params = trim(a.substr(1));
        size_t comma = params.find(',');
        int index = 0;
        int flag = 0;
        if (!parse_int(trim(params.substr(0, comma)), index)) return RESULT_ERROR;
        if (comma != std::string::npos &&
            (!parse_int(trim(params.substr(comma + 1)), flag) || flag > 4)) {
            return RESULT_ERROR;
        }
        if (flag == 0) {
            if (!index_ok(index)) return cms_error(CMS_INVALID_MEMORY_INDEX);
            storage.erase(index);
            return RESULT_OK;
        }
        // 1: read ones; 2: and sent; 3: and unsent; 4: all.
        for (auto it = storage.begin(); it != storage.end();) {
            int st = it->second.stat;
            bool del = flag == 4 || st == SIM_STAT_REC_READ ||
                       (flag >= 2 && st == SIM_STAT_STO_SENT) ||
                       (flag >= 3 && st == SIM_STAT_STO_UNSENT);
            it = del ? storage.erase(it) : std::next(it);
        }
        return RESULT_OK;
    }
    if (starts_with(body, "+CMGS")) {
        std::string a = arg_after("+CMGS");
        if (a == "=?") return RESULT_OK;
        int length = 0;
        if (!starts_with(a, "=") || !parse_int(trim(a.substr(1)), length) || length < 1)
            return RESULT_ERROR;
        if (cmgf != 0) return cms_error(CMS_OPERATION_NOT_ALLOWED);
        if (no_prompt) return "";
        pdu_entry = true;
        announced = length;
        pdu_text.clear();
        pdu_overflow = false;
        entry_deadline = clock_type::now() + SIM_PDU_ENTRY_TIMEOUT;
        return "\r\n> ";
    }
    return RESULT_ERROR;
}

std::string modem_sim::state::list_messages(int stat) {
    std::string out_text;
    for (auto& [index, m] : storage) {
        if (stat != 4 && m.stat != stat) continue;
        out_text += "\r\n+CMGL: " + std::to_string(index) + "," + std::to_string(m.stat) + ",," +
                    std::to_string(tpdu_length(m.pdu)) + "\r\n" + m.pdu;
        if (m.stat == SIM_STAT_REC_UNREAD) m.stat = SIM_STAT_REC_READ;
    }
    return out_text + "\r\n\r\nOK\r\n";
}

void modem_sim::state::finish_pdu() {
    pdu_entry = false;
    sim_submission sub;
    sub.announced_length = announced;
    sub.pdu = pdu_text;
    pdu_text.clear();
    bool valid = !pdu_overflow && tpdu_length(sub.pdu) == announced && valid_submit(sub.pdu);
    std::string reply;
    if (!valid) {
        reply = cms_error(CMS_INVALID_PDU_PARAMETER);
    } else if (submit_error != 0 && submit_error_after == 0) {
        reply = cms_error(submit_error);
    } else {
        sub.accepted = true;
        if (submit_error != 0) submit_error_after--;
        reply = lines_then_ok({"+CMGS: " + std::to_string(next_mr)});
        next_mr = (next_mr + 1) % 256;
    }
    if (submission_cb) submission_cb(sub);
    if (submissions.size() >= SIM_MAX_HISTORY) submissions.pop_front();
    submissions.push_back(std::move(sub));
    if (garbage) reply = GARBAGE;
    answer(reply);
}

int modem_sim::state::first_free_index() const {
    for (int i = SIM_FIRST_INDEX; i < SIM_FIRST_INDEX + capacity; i++) {
        if (storage.count(i) == 0) return i;
    }
    return -1;
}

bool modem_sim::store(int index, const std::string& pdu_hex, int stat) {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (!s_->index_ok(index)) return false;
    s_->storage[index] = sim_message{pdu_hex, stat};
    return true;
}

int modem_sim::store_next(const std::string& pdu_hex, int stat) {
    std::lock_guard<std::mutex> lock(s_->mu);
    int index = s_->first_free_index();
    if (index >= 0) s_->storage[index] = sim_message{pdu_hex, stat};
    return index;
}

bool modem_sim::remove(int index) {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->storage.erase(index) > 0;
}

void modem_sim::clear_storage() {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->storage.clear();
}

std::map<int, sim_message> modem_sim::storage() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->storage;
}

size_t modem_sim::stored_count() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->storage.size();
}

void modem_sim::set_capacity(int capacity) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->capacity = std::max(0, capacity);
}

std::vector<sim_submission> modem_sim::submissions() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return {s_->submissions.begin(), s_->submissions.end()};
}

std::vector<std::string> modem_sim::submitted_pdus() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    std::vector<std::string> out;
    for (const auto& sub : s_->submissions) {
        if (sub.accepted) out.push_back(sub.pdu);
    }
    return out;
}

std::vector<std::string> modem_sim::commands() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return {s_->commands.begin(), s_->commands.end()};
}

void modem_sim::clear_history() {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->commands.clear();
    s_->submissions.clear();
}

void modem_sim::on_command(std::function<void(const std::string&)> callback) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->command_cb = std::move(callback);
}

void modem_sim::on_submission(std::function<void(const sim_submission&)> callback) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->submission_cb = std::move(callback);
}

void modem_sim::set_echo(bool on) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->echo = on;
}

bool modem_sim::echo() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->echo;
}

void modem_sim::send_raw(const std::string& bytes) {
    {
        std::lock_guard<std::mutex> lock(s_->mu);
        s_->injected += bytes;
    }
    s_->kick();
}

void modem_sim::set_silent(bool on) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->silent = on;
}

void modem_sim::set_delay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->delay = std::max(std::chrono::milliseconds(0), delay);
}

void modem_sim::set_pace(std::chrono::milliseconds answer_delay) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->pace = std::max(std::chrono::milliseconds(0), answer_delay);
}

void modem_sim::set_need_extra_cr(bool on) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->need_cr = on;
}

void modem_sim::set_garbage(bool on) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->garbage = on;
}

void modem_sim::set_submit_error(int code, int after) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->submit_error = code;
    s_->submit_error_after = after > 0 ? after : 0;
}

void modem_sim::set_no_prompt(bool on) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->no_prompt = on;
}

void modem_sim::set_radio(sim_radio_profile profile) {
    std::lock_guard<std::mutex> lock(s_->mu);
    const sim_radio faults = s_->radio;
    s_->radio = sim_radio_start(profile);
    s_->radio.card = faults.card;
    s_->radio.lost_stat = faults.lost_stat;
}

void modem_sim::set_sim_card(sim_card card) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->radio.card = card;
}

void modem_sim::set_registration_lost(int stat) {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->radio.lost_stat = stat;
}

bool modem_sim::link_port(const std::string& path) {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (!s_->link.empty()) unlink(s_->link.c_str());
    s_->link = path;
    return s_->unplugged || symlink(s_->port.c_str(), path.c_str()) == 0;
}

void modem_sim::set_unplugged(bool on) {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (on == s_->unplugged) return;
    s_->unplugged = on;
    if (s_->link.empty()) return;
    if (on) {
        unlink(s_->link.c_str());
    } else if (symlink(s_->port.c_str(), s_->link.c_str()) != 0) {
        s_->link.clear();
    }
}

void modem_sim::handover() {
    std::lock_guard<std::mutex> lock(s_->mu);
    sim_radio_handover(s_->radio);
}

sim_radio_profile modem_sim::radio() const {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->radio.profile;
}

void modem_sim::fail_command(const std::string& prefix, const std::string& final_line) {
    set_reply(prefix, final_result(final_line));
}

void modem_sim::set_reply(const std::string& prefix, const std::string& raw_answer) {
    std::lock_guard<std::mutex> lock(s_->mu);
    std::string up = upper(prefix);
    for (auto& o : s_->overrides) {
        if (o.prefix == up) {
            o.raw = raw_answer;
            return;
        }
    }
    s_->overrides.push_back({up, raw_answer});
}

void modem_sim::reset_faults() {
    set_unplugged(false);
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->silent = false;
    s_->delay = std::chrono::milliseconds(0);
    s_->need_cr = false;
    s_->garbage = false;
    s_->submit_error = 0;
    s_->submit_error_after = 0;
    s_->no_prompt = false;
    s_->overrides.clear();
    s_->radio.card = sim_card::ready;
    s_->radio.lost_stat = -1;
    s_->release_held();
    s_->kick();
}
