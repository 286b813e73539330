// The simulated modem's radio answers: well-formed for every profile, moving
// over time where they should, and the operator format kept as it was set.
#include "radio_sim.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "modem_sim.h"
#include "serial_io.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

using P = sim_radio_profile;

const P ALL[] = {P::fixed, P::lte, P::nr, P::roaming, P::legacy};

// The one answer line of body, or "ERROR" / the final line when it failed.
std::string line_of(sim_radio& r, const std::string& body, double t = 0) {
    auto a = sim_radio_answer(r, body, t);
    if (!a) return "(not answered)";
    if (a->final_line != "OK") return a->final_line;
    return a->lines.empty() ? "" : a->lines.front();
}

// The fields of a "+NAME: a,b,c" line, quotes kept.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    size_t at = line.find(':');
    while (at != std::string::npos) {
        size_t next = line.find(',', at + 1);
        size_t from = line[at] == ':' ? at + 2 : at + 1;
        out.push_back(
            line.substr(from, next == std::string::npos ? std::string::npos : next - from));
        at = next;
    }
    return out;
}

}  // namespace

TEST(RadioSim, EveryProfileAnswersInTheStandardSyntax) {
    // What a client parses: <n>,<stat>[,"<area>","<cell>",<AcT>]; the
    // operator quoted; the identities as digit strings.
    const std::pair<const char*, const char*> syntax[] = {
        {"+CREG?", R"(\+CREG: [0-2],([0-9]|10)(,"[0-9A-F]{4}","[0-9A-F]{4,8}",\d+)?)"},
        {"+CEREG?", R"(\+CEREG: [0-2],([0-9]|10)(,"[0-9A-F]{4}","[0-9A-F]{7,8}",\d+)?)"},
        {"+C5GREG?", R"(\+C5GREG: [0-2],([0-9]|10)(,"[0-9A-F]{6}","[0-9A-F]{9}",\d+,\d+)?|ERROR)"},
        {"+COPS?", R"(\+COPS: 0,[0-2],"[^"]+",(7|11|12))"},
        {"+CSQ", R"(\+CSQ: ([0-9]|[12][0-9]|3[01]|99),99)"},
        {"+CESQ", R"(\+CESQ: 99,99,255,255,\d+,\d+(,\d+,\d+,\d+)?)"},
        {"+CPIN?", R"(\+CPIN: READY)"},
        {"+CIMI", R"((\+CIMI: )?\d{15})"},
        {"+CCID", R"(\+CCID: [0-9]{19}[0-9F]|ERROR)"},
        {"+CGSN", R"((\+CGSN: )?"?\d{15}"?)"},
        {"+CGMM", R"((\+CGMM: )?\S.*)"},
        {"+CGMR", R"((\+CGMR: )?\S.*)"},
    };
    for (P p : ALL) {
        sim_radio r = sim_radio_start(p);
        for (const auto& [body, pattern] : syntax) {
            for (double t : {0.0, 13.0, 97.5}) {
                std::string got = line_of(r, body, t);
                EXPECT_TRUE(std::regex_match(got, std::regex(pattern)))
                    << sim_radio_profile_name(p) << " " << body << " at " << t << "s: " << got;
            }
        }
        EXPECT_FALSE(sim_radio_answer(r, "+CSQ=?", 0)) << "not the radio side's to answer";
        EXPECT_FALSE(sim_radio_answer(r, "+COPS=?", 0));
    }
    sim_radio legacy = sim_radio_start(P::legacy);
    EXPECT_EQ(line_of(legacy, "+CCID"), "ERROR");
    EXPECT_EQ(line_of(legacy, "+C5GREG?"), "ERROR");
    sim_radio roaming = sim_radio_start(P::roaming);
    EXPECT_EQ(fields(line_of(roaming, "+CEREG?"))[1], "5");
    sim_radio nr = sim_radio_start(P::nr);
    EXPECT_EQ(fields(line_of(nr, "+C5GREG?"))[1], "1");
    EXPECT_EQ(fields(line_of(nr, "+CESQ")).size(), 9u);
}

TEST(RadioSim, FiguresMoveExceptInTheFixedProfile) {
    for (P p : ALL) {
        sim_radio r = sim_radio_start(p);
        std::set<std::string> seen;
        for (int t = 0; t < 60; t += 5) seen.insert(line_of(r, "+CESQ", t));
        if (p == P::fixed) {
            EXPECT_EQ(seen, std::set<std::string>{"+CESQ: 99,99,255,255,25,50"});
        } else {
            EXPECT_GE(seen.size(), 6u) << sim_radio_profile_name(p);
        }
    }
}

TEST(RadioSim, OperatorFormatIsKeptUntilChanged) {
    sim_radio r = sim_radio_start(P::nr);
    EXPECT_EQ(line_of(r, "+COPS?"), "+COPS: 0,2,\"46000\",11");
    EXPECT_EQ(line_of(r, "+COPS=3,0"), "");
    EXPECT_EQ(line_of(r, "+COPS?"), "+COPS: 0,0,\"CHINA MOBILE\",11");
    EXPECT_EQ(line_of(r, "+COPS?"), "+COPS: 0,0,\"CHINA MOBILE\",11");
    EXPECT_EQ(line_of(r, "+COPS=3,1"), "");
    EXPECT_EQ(line_of(r, "+COPS?"), "+COPS: 0,1,\"CMCC\",11");
    EXPECT_EQ(line_of(r, "+COPS=3,7"), "ERROR");
    EXPECT_EQ(r.cops_format, 1);
}

TEST(RadioSim, ChosenOnARunningModem) {
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    int fd = serial_open(sim->port().c_str(), 115200);
    ASSERT_GE(fd, 0);
    auto ask = [&](const std::string& cmd) {
        std::string line = cmd + "\r";
        serial_write_bytes(fd, line.data(), static_cast<uint32_t>(line.size()));
        return read_until(
            fd,
            [](const std::string& s) {
                return s.find("OK\r\n") != std::string::npos ||
                       s.find("ERROR\r\n") != std::string::npos;
            },
            3s);
    };
    EXPECT_EQ(ask("AT+CSQ"), "AT+CSQ\r\r\n+CSQ: 20,99\r\n\r\nOK\r\n");
    sim->set_radio(P::legacy);
    EXPECT_EQ(sim->radio(), P::legacy);
    EXPECT_EQ(ask("AT+C5GREG?"), "AT+C5GREG?\r\r\nERROR\r\n");
    EXPECT_EQ(ask("at+cops=3,2"), "at+cops=3,2\r\r\nOK\r\n");
    EXPECT_EQ(ask("AT+COPS?"), "AT+COPS?\r\r\n+COPS: 0,2,\"46001\",7\r\n\r\nOK\r\n");
    serial_close(fd);
}
