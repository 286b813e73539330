// The simulated modem through the common serial functions, as the programs
// will talk to it: framing, storage listing, submission and misbehaviours.
#include "modem_sim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "pdu_builder.h"
#include "pdu_oracle.h"
#include "serial_io.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// A port opened like the programs open it; closed with a flush.
struct port {
    int fd;
    explicit port(const modem_sim& sim) : fd(serial_open(sim.port().c_str(), 115200)) {}
    ~port() { serial_close(fd); }
    port(const port&) = delete;
    port& operator=(const port&) = delete;
};

bool has_final(const std::string& s) {
    for (const char* f : {"\r\nOK\r\n", "\r\nERROR\r\n", "ERROR: "}) {
        size_t at = s.find(f);
        if (at != std::string::npos && s.find("\r\n", at + 2) != std::string::npos) return true;
    }
    return false;
}

std::string exchange(int fd, const std::string& command, std::chrono::milliseconds timeout = 3s) {
    std::string line = command + "\r";
    EXPECT_EQ(serial_write_bytes(fd, line.data(), static_cast<uint32_t>(line.size())), line.size());
    return read_until(fd, has_final, timeout);
}

std::string submit_pdu_hex() {
    // Shaped like the console's SMS-SUBMIT: SMSC +8613800100500, destination
    // +8613912345678, UCS-2, relative validity "a7", text U+4F60 U+597D.
    return "0891683108100005F0"
           "1100"
           "0D91683119325476F8"
           "0008a7"
           "04"
           "4F60597D";
}

}  // namespace

TEST(ModemSim, SerialFunctionsGetEchoAndFinalResult) {
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    port p(*sim);
    ASSERT_GE(p.fd, 0);
    ASSERT_TRUE(serial_put_string(p.fd, "AT\r"));
    EXPECT_EQ(read_until(p.fd, has_final, 3s), "AT\r\r\nOK\r\n");

    struct {
        const char* command;
        const char* answer;  // after the echo
    } cases[] = {
        {"ATI",
         "\r\nManufacturer: Simulated\r\nModel: Modem Simulator\r\nRevision: 1.0\r\n\r\nOK\r\n"},
        {"AT+CSQ", "\r\n+CSQ: 20,99\r\n\r\nOK\r\n"},
        {"at+cops?", "\r\n+COPS: 0,0,\"CHINA MOBILE\",7\r\n\r\nOK\r\n"},
        {"AT+CMGF=0", "\r\nOK\r\n"},
        {"AT+CMGF?", "\r\n+CMGF: 0\r\n\r\nOK\r\n"},
        {"AT+CSCS=\"GSM\"", "\r\nOK\r\n"},
        {"AT+CSCS=\"KLINGON\"", "\r\nERROR\r\n"},
        {"AT+CPMS?", "\r\n+CPMS: \"SM\",0,50,\"SM\",0,50,\"SM\",0,50\r\n\r\nOK\r\n"},
        {"AT+CMGD=50", "\r\n+CMS ERROR: 321\r\n"},
        {"AT+NOSUCH", "\r\nERROR\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exchange(p.fd, c.command), std::string(c.command) + "\r" + c.answer) << c.command;
    }

    EXPECT_EQ(exchange(p.fd, "ATE0"), "ATE0\r\r\nOK\r\n");
    EXPECT_FALSE(sim->echo());
    EXPECT_EQ(exchange(p.fd, "AT"), "\r\nOK\r\n");
    EXPECT_EQ(exchange(p.fd, "noise AT"), "\r\nOK\r\n") << "text before AT is ignored";
    EXPECT_EQ(exchange(p.fd, "ATE1"), "\r\nOK\r\n");
    EXPECT_EQ(exchange(p.fd, "AT"), "AT\r\r\nOK\r\n");

    auto heard = sim->commands();
    ASSERT_GE(heard.size(), 3u);
    EXPECT_EQ(heard.front(), "AT");
    EXPECT_EQ(heard.back(), "AT");
}

TEST(ModemSim, ListingDecodesToWhatWasStored) {
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    sms_time t{2024, 5, 13, 12, 34, 50, 32};
    sms_deliver plain;
    plain.sender = "+8613912345678";
    plain.time = t;
    plain.text = "Meet at 10, gate B";
    sms_deliver chinese = plain;
    chinese.sender = "10086";
    chinese.alphabet = sms_alphabet::ucs2;
    chinese.text =
        "\xE6\x82\xA8\xE7\x9A\x84\xE9\xAA\x8C\xE8\xAF\x81\xE7\xA0\x81\xE6\x98\xAF 123456";
    sms_deliver long_one = plain;
    long_one.sender = "+447700900123";
    long_one.text.clear();
    for (int i = 0; i < 20; i++) long_one.text += "sentence " + std::to_string(i) + ". ";
    long_one.concat.ref = 77;

    auto p1 = build_deliver_pdu(plain);
    auto p2 = build_deliver_pdu(chinese);
    auto parts = build_deliver_parts(long_one);
    ASSERT_TRUE(p1 && p2 && parts);
    ASSERT_EQ(parts->size(), 2u);
    ASSERT_EQ(sim->store_next(*p1), 0);
    ASSERT_EQ(sim->store_next(*p2), 1);
    ASSERT_TRUE(sim->store(4, (*parts)[1]));  // parts need not sit together or in order
    ASSERT_TRUE(sim->store(3, (*parts)[0], SIM_STAT_REC_READ));

    port p(*sim);
    ASSERT_GE(p.fd, 0);
    EXPECT_NE(exchange(p.fd, "AT+CMGF=0").find("\r\nOK\r\n"), std::string::npos);
    EXPECT_NE(exchange(p.fd, "AT+CSCS=\"GSM\"").find("\r\nOK\r\n"), std::string::npos);
    std::string listing = exchange(p.fd, "AT+CMGL=4", 5s);

    const std::vector<std::pair<int, std::string>> expected = {
        {0, *p1}, {1, *p2}, {3, (*parts)[0]}, {4, (*parts)[1]}};
    std::string want = "AT+CMGL=4\r";
    for (const auto& [index, pdu] : expected) {
        int stat = index == 3 ? 1 : 0;
        want += "\r\n+CMGL: " + std::to_string(index) + "," + std::to_string(stat) + ",," +
                std::to_string(tpdu_length(pdu)) + "\r\n" + pdu;
    }
    want += "\r\n\r\nOK\r\n";
    EXPECT_EQ(listing, want);

    std::vector<std::string> listed = {*p1, *p2, (*parts)[0], (*parts)[1]};
    auto decoded = pdu_oracle_decode(listed);
    ASSERT_TRUE(decoded);
    for (size_t i = 0; i < listed.size(); i++) ASSERT_TRUE((*decoded)[i]) << listed[i];
    EXPECT_EQ((*decoded)[0]->number, "+8613912345678");
    EXPECT_EQ((*decoded)[0]->text, plain.text);
    EXPECT_EQ((*decoded)[1]->number, "10086");
    EXPECT_EQ((*decoded)[1]->text, chinese.text);
    EXPECT_EQ((*decoded)[2]->number, "+447700900123");
    EXPECT_EQ((*decoded)[2]->text + (*decoded)[3]->text, long_one.text);
    EXPECT_EQ((*decoded)[3]->udh_ref, 77);
    EXPECT_EQ((*decoded)[3]->udh_part, 2);
    for (const auto& d : *decoded) EXPECT_EQ(d->datetime, "2024-05-13 12:34:50");

    // Listed messages are read now; the unread listing is empty.
    for (const auto& [index, m] : sim->storage()) EXPECT_EQ(m.stat, SIM_STAT_REC_READ) << index;
    EXPECT_EQ(exchange(p.fd, "AT+CMGL=0"), "AT+CMGL=0\r\r\n\r\nOK\r\n");
    // Text mode does not list PDUs.
    exchange(p.fd, "AT+CMGF=1");
    EXPECT_EQ(exchange(p.fd, "AT+CMGL=4"), "AT+CMGL=4\r\r\n+CMS ERROR: 302\r\n");
}

TEST(ModemSim, StorageChangesBetweenPolls) {
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    auto pdu = build_deliver_pdu(sms_deliver{[] {
        sms_deliver m;
        m.text = "x";
        return m;
    }()});
    ASSERT_TRUE(pdu);
    auto cpms = [&] {
        port p(*sim);
        std::string a = exchange(p.fd, "AT+CPMS?");
        size_t at = a.find("+CPMS: ");
        return at == std::string::npos ? a : a.substr(at, a.find("\r\n", at) - at);
    };
    EXPECT_EQ(cpms(), "+CPMS: \"SM\",0,50,\"SM\",0,50,\"SM\",0,50");
    sim->store_next(*pdu);
    sim->store_next(*pdu);
    sim->set_capacity(20);
    EXPECT_EQ(cpms(), "+CPMS: \"SM\",2,20,\"SM\",2,20,\"SM\",2,20");
    {
        port p(*sim);
        EXPECT_EQ(exchange(p.fd, "AT+CMGD=0"), "AT+CMGD=0\r\r\nOK\r\n");
    }
    EXPECT_EQ(sim->stored_count(), 1u);
    EXPECT_TRUE(sim->remove(1));
    EXPECT_FALSE(sim->remove(1));
    EXPECT_EQ(cpms(), "+CPMS: \"SM\",0,20,\"SM\",0,20,\"SM\",0,20");
    for (int i = 0; i < 20; i++) ASSERT_EQ(sim->store_next(*pdu), i);
    EXPECT_EQ(sim->store_next(*pdu), -1) << "full";
    EXPECT_FALSE(sim->store(20, *pdu));
    {
        port p(*sim);
        exchange(p.fd, "AT+CMGD=0,4");
    }
    EXPECT_EQ(sim->stored_count(), 0u);
}

TEST(ModemSim, SubmitDialogueRecordsThePdu) {
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    port p(*sim);
    ASSERT_GE(p.fd, 0);
    const std::string pdu = submit_pdu_hex();
    const int length = tpdu_length(pdu);
    ASSERT_EQ(length, 19);
    EXPECT_EQ(exchange(p.fd, "AT+CMGF=0"), "AT+CMGF=0\r\r\nOK\r\n");
    std::string cmd = "AT+CMGS=" + std::to_string(length) + "\r";
    serial_write_bytes(p.fd, cmd.data(), static_cast<uint32_t>(cmd.size()));
    EXPECT_EQ(read_until(
                  p.fd, [](const std::string& s) { return s.find("> ") != std::string::npos; }, 3s),
              cmd + "\r\n> ");
    std::string body = pdu + "\x1A";
    serial_write_bytes(p.fd, body.data(), static_cast<uint32_t>(body.size()));
    EXPECT_EQ(read_until(p.fd, has_final, 3s), pdu + "\r\n+CMGS: 0\r\n\r\nOK\r\n");

    ASSERT_EQ(sim->submitted_pdus(), std::vector<std::string>{pdu});
    auto d = pdu_oracle_decode_one(pdu);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->type, "Submit");
    EXPECT_EQ(d->number, "+8613912345678");
    EXPECT_EQ(d->text, "\xE4\xBD\xA0\xE5\xA5\xBD");
    // The modem is back in command mode.
    EXPECT_EQ(exchange(p.fd, "AT"), "AT\r\r\nOK\r\n");
}

TEST(ModemSim, SubmitRefusals) {
    const std::string good = submit_pdu_hex();
    std::string overlong =
        "0891683108100005F0"
        "1100"
        "0D91683119325476F8"
        "0008a7"
        "90";
    for (int i = 0; i < 72; i++) overlong += "4E2D";  // 144 octets: more than one message holds
    std::string short_udl = good;
    short_udl.replace(short_udl.size() - 10, 2, "03");  // says 3 octets, carries 4
    auto deliver = build_deliver_pdu(sms_deliver{});
    ASSERT_TRUE(deliver);
    struct {
        const char* what;
        std::string pdu;
        int announced;
        int submit_error;
        const char* verdict;
    } cases[] = {
        {"length does not match", good, tpdu_length(good) + 1, 0, "+CMS ERROR: 304"},
        {"user data over 140 octets", overlong, tpdu_length(overlong), 0, "+CMS ERROR: 304"},
        {"user data length disagrees", short_udl, tpdu_length(short_udl), 0, "+CMS ERROR: 304"},
        {"not a submit", *deliver, tpdu_length(*deliver), 0, "+CMS ERROR: 304"},
        {"not hex", "0011ZZ", 2, 0, "+CMS ERROR: 304"},
        {"network refuses", good, tpdu_length(good), 500, "+CMS ERROR: 500"},
    };
    for (const auto& c : cases) {
        auto sim = modem_sim::start();
        ASSERT_TRUE(sim);
        sim->set_echo(false);
        sim->set_submit_error(c.submit_error);
        port p(*sim);
        std::string cmd = "AT+CMGS=" + std::to_string(c.announced) + "\r";
        serial_write_bytes(p.fd, cmd.data(), static_cast<uint32_t>(cmd.size()));
        ASSERT_EQ(
            read_until(
                p.fd, [](const std::string& s) { return s.find("> ") != std::string::npos; }, 3s),
            "\r\n> ")
            << c.what;
        std::string body = c.pdu + "\x1A";
        serial_write_bytes(p.fd, body.data(), static_cast<uint32_t>(body.size()));
        EXPECT_EQ(read_until(p.fd, has_final, 3s), std::string("\r\n") + c.verdict + "\r\n")
            << c.what;
        auto subs = sim->submissions();
        ASSERT_EQ(subs.size(), 1u) << c.what;
        EXPECT_FALSE(subs[0].accepted) << c.what;
        EXPECT_EQ(subs[0].pdu, c.pdu) << c.what;
        EXPECT_TRUE(sim->submitted_pdus().empty()) << c.what;
    }
}

TEST(ModemSim, Misbehaviours) {
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    port p(*sim);
    ASSERT_GE(p.fd, 0);
    auto write_line = [&](const std::string& s) {
        serial_write_bytes(p.fd, s.data(), static_cast<uint32_t>(s.size()));
    };

    // Silent: nothing at all comes back, but the command is heard.
    sim->set_silent(true);
    EXPECT_EQ(exchange(p.fd, "AT", 300ms), "");
    EXPECT_EQ(sim->commands().back(), "AT");
    sim->reset_faults();

    // Late: the echo at once, the answer only after the delay.
    sim->set_delay(400ms);
    write_line("AT\r");
    EXPECT_EQ(read_until(p.fd, has_final, 150ms), "AT\r");
    EXPECT_EQ(read_until(p.fd, has_final, 3s), "\r\nOK\r\n");
    sim->reset_faults();

    // The answer waits for one more carriage return.
    sim->set_need_extra_cr(true);
    write_line("AT+CSQ\r");
    EXPECT_EQ(read_until(p.fd, has_final, 300ms), "AT+CSQ\r");
    write_line("\r");
    EXPECT_EQ(read_until(p.fd, has_final, 3s), "\r\r\n+CSQ: 20,99\r\n\r\nOK\r\n");
    EXPECT_EQ(sim->commands().back(), "") << "the lone carriage return is recorded";
    sim->reset_faults();

    // Garbage: no echo, no result code, bytes that are no answer.
    sim->set_garbage(true);
    std::string junk = exchange(p.fd, "AT", 300ms);
    EXPECT_FALSE(junk.empty());
    EXPECT_EQ(junk.find("OK"), std::string::npos);
    EXPECT_EQ(junk.find("AT"), std::string::npos);
    sim->reset_faults();

    // No prompt for AT+CMGS; the modem stays in command mode.
    sim->set_no_prompt(true);
    write_line("AT+CMGS=19\r");
    EXPECT_EQ(
        read_until(
            p.fd, [](const std::string& s) { return s.find('>') != std::string::npos; }, 300ms),
        "AT+CMGS=19\r");
    EXPECT_EQ(exchange(p.fd, "AT"), "AT\r\r\nOK\r\n");
    sim->reset_faults();

    // A chosen command fails; a chosen answer replaces the real one.
    sim->fail_command("AT+CSCS", "+CME ERROR: 10");
    sim->set_reply("AT+CPMS?", "\r\n+CPMS: 12,50\r\n\r\nOK\r\n");
    EXPECT_EQ(exchange(p.fd, "AT+CSCS=\"GSM\""), "AT+CSCS=\"GSM\"\r\r\n+CME ERROR: 10\r\n");
    EXPECT_EQ(exchange(p.fd, "AT+CPMS?"), "AT+CPMS?\r\r\n+CPMS: 12,50\r\n\r\nOK\r\n");
    EXPECT_EQ(exchange(p.fd, "AT"), "AT\r\r\nOK\r\n");
    sim->reset_faults();
    EXPECT_EQ(exchange(p.fd, "AT+CSCS=\"GSM\""), "AT+CSCS=\"GSM\"\r\r\nOK\r\n");

    // Unsolicited output reaches whoever has the port open.
    sim->send_raw("\r\n+CMTI: \"SM\",3\r\n");
    EXPECT_EQ(read_until(
                  p.fd, [](const std::string& s) { return s.size() >= 17; }, 3s),
              "\r\n+CMTI: \"SM\",3\r\n");
}

TEST(ModemSim, SeveralSimulatorsAtOnce) {
    auto a = modem_sim::start();
    auto b = modem_sim::start();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->port(), b->port());
    b->set_silent(true);
    port pa(*a);
    port pb(*b);
    ASSERT_GE(pa.fd, 0);
    ASSERT_GE(pb.fd, 0);
    EXPECT_EQ(exchange(pb.fd, "AT", 200ms), "");
    EXPECT_EQ(exchange(pa.fd, "AT+CSQ"), "AT+CSQ\r\r\n+CSQ: 20,99\r\n\r\nOK\r\n");
    EXPECT_EQ(a->commands(), std::vector<std::string>{"AT+CSQ"});
    EXPECT_EQ(b->commands(), std::vector<std::string>{"AT"});
}

// A real modem's pace: the echo at once, the answer after the delay, and a
// long answer in pieces spread at serial speed rather than in one read.
TEST(ModemSim, PacedAnswersComeLateAndInPieces) {
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    for (int i = 0; i < 6; i++) {
        sms_deliver m;
        m.text = std::string(150, static_cast<char>('a' + i));
        ASSERT_GE(sim->store_next(build_deliver_pdu(m).value()), 0);
    }
    sim->set_pace(100ms);
    port p(*sim);
    ASSERT_GE(p.fd, 0);
    const std::string line = "AT+CMGL=4\r";
    auto start = std::chrono::steady_clock::now();
    serial_write_bytes(p.fd, line.data(), static_cast<uint32_t>(line.size()));
    // The echo comes alone, ahead of the delayed answer. Its own wait is
    // generous: a loaded machine (or the emulator) may be slow to read it.
    EXPECT_EQ(read_until(
                  p.fd, [](const std::string& s) { return !s.empty(); }, 1000ms),
              "AT+CMGL=4\r");

    // Gather the answer read by read, noting when each part came.
    std::string answer;
    std::vector<int64_t> arrivals;
    while (!has_final(answer) && ms_since(start) < 3000) {
        std::string piece = read_until(
            p.fd, [](const std::string& s) { return !s.empty(); }, 3000ms);
        if (piece.empty()) break;
        arrivals.push_back(ms_since(start));
        answer += piece;
    }
    ASSERT_TRUE(has_final(answer)) << answer;
    EXPECT_GT(answer.size(), 6 * 150u);
    EXPECT_GE(arrivals.front(), 90);
    EXPECT_GT(arrivals.size(), 3u) << "one burst of " << answer.size() << " bytes";
    // About 87 us a byte at 115200 bit/s: well over 100 ms for the listing.
    EXPECT_GE(arrivals.back() - arrivals.front(), static_cast<int64_t>(answer.size()) * 60 / 1000);

    // Faults are cleared around it: the pace stays.
    sim->reset_faults();
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(p.fd, "AT"), "AT\r\r\nOK\r\n");
    EXPECT_GE(ms_since(start), 90);
}
