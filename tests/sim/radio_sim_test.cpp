// The simulated modem's radio answers: well-formed for every profile, the
// makers' serving-cell commands in their manuals' layouts, moving over time
// where they should, a handover seen by every command, and the operator
// format kept as it was set.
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

const auto& ALL = SIM_RADIO_PROFILES;

// The one answer line of body, or "ERROR" / the final line when it failed.
std::string line_of(sim_radio& r, const std::string& body, double t = 0) {
    auto a = sim_radio_answer(r, body, t);
    if (!a) return "(not answered)";
    if (a->final_line != "OK") return a->final_line;
    return a->lines.empty() ? "" : a->lines.front();
}

// The answer lines of body, or the final line when it failed.
std::vector<std::string> lines_of(sim_radio& r, const std::string& body, double t = 0) {
    auto a = sim_radio_answer(r, body, t);
    if (!a) return {"(not answered)"};
    if (a->final_line != "OK") return {a->final_line};
    return a->lines;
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
        {"+COPS?", R"(\+COPS: 0,[0-2],"[^"]+",(7|11|13))"},
        {"+CSQ", R"(\+CSQ: ([0-9]|[12][0-9]|3[01]|99),99)"},
        {"+CESQ", R"(\+CESQ: 99,99,255,255,\d+,\d+(,\d+,\d+,\d+)?)"},
        {"+CPIN?", R"(\+CPIN: READY)"},
        {"+CIMI", R"((\+CIMI: )?\d{15})"},
        {"+CCID", R"(\+CCID: [0-9]{19}[0-9F]|ERROR)"},
        {"+CGSN", R"((\+CGSN: )?"?\d{15}"?)"},
        {"+CGMI", R"((\+CGMI: )?\S.*)"},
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

// Each maker's module answers its own serving-cell command as its AT manual
// lays it out, on every technology, and refuses the others' commands.
TEST(RadioSim, MakersAnswerTheirServingCellCommand) {
    const char* const QENG = "+QENG=\"SERVINGCELL\"";
    const std::string Q_LTE =
        R"("LTE","FDD",460,00,B3C2D1,123,1300,3,5,5,5A1F,-\d+,-\d+,-\d+,-?\d+,12,-32768,-)";
    const std::string S_LTE =
        R"(\+CPSI: LTE,Online,460-00,0x5A1F,11780817,123,EUTRAN-BAND3,1300,5,5,-\d+,-\d+,-\d+,\d+)";
    const std::string F_LTE = R"(1,4,460,00,5A1F,B3C2D1,1300,123,3,5,\d+,\d+,\d+,\d+)";
    const std::string F_NR = R"(1,9,460,00,00A1B2,1A2B3C4D,627264,321,78,12,\d+,60,\d+,\d+)";
    const std::string F_NEIGHBOUR = R"(0,4,460,00,5A1F,B3C2D2,1300,301,3,5,20,30,40,14)";
    const struct {
        P profile;
        const char* command;
        std::vector<std::string> lines;  // patterns, one per line
    } cases[] = {
        {P::quectel_lte, QENG, {R"(\+QENG: "servingcell","NOCONN",)" + Q_LTE}},
        {P::quectel_nsa,
         QENG,
         {R"(\+QENG: "servingcell","NOCONN")", R"(\+QENG: )" + Q_LTE,
          R"(\+QENG: "NR5G-NSA",460,00,321,-\d+,-?\d+,-\d+,627264,78,12,1)"}},
        {P::quectel_sa,
         QENG,
         {R"(\+QENG: "servingcell","NOCONN","NR5G-SA","TDD",460,00,1A2B3C4D,321,00A1B2,627264,78,12,-\d+,-\d+,-?\d+,1,-)"}},
        {P::simcom_lte, "+CPSI?", {S_LTE}},
        {P::simcom_nsa,
         "+CPSI?",
         {S_LTE, R"(\+CPSI: NR5G_NSA,321,NR5G_BAND78,627264,-\d+,-\d+,-?\d+)"}},
        {P::simcom_sa,
         "+CPSI?",
         {R"(\+CPSI: NR5G_SA,Online,460-00,0x00A1B2,439041101,321,NR5G_BAND78,627264,-\d+,-\d+,-?\d+)"}},
        {P::fibocom_lte,
         "+GTCCINFO?",
         {R"(\+GTCCINFO: )", "LTE service cell:", F_LTE, "LTE neighbor cell:", F_NEIGHBOUR}},
        {P::fibocom_nsa,
         "+GTCCINFO?",
         {R"(\+GTCCINFO: )", "LTE service cell:", F_LTE, "NR service cell:", F_NR,
          "LTE neighbor cell:", F_NEIGHBOUR}},
        {P::fibocom_sa,
         "+GTCCINFO?",
         {R"(\+GTCCINFO: )", "NR service cell:", F_NR, "LTE neighbor cell:", F_NEIGHBOUR}},
    };
    for (const auto& c : cases) {
        sim_radio r = sim_radio_start(c.profile);
        for (double t : {0.0, 13.0, 97.5}) {
            const std::vector<std::string> got = lines_of(r, c.command, t);
            ASSERT_EQ(got.size(), c.lines.size()) << sim_radio_profile_name(c.profile);
            for (size_t i = 0; i < got.size(); i++) {
                EXPECT_TRUE(std::regex_match(got[i], std::regex(c.lines[i])))
                    << sim_radio_profile_name(c.profile) << " at " << t << "s: " << got[i];
            }
        }
        for (const char* other : {QENG, "+CPSI?", "+GTCCINFO?"}) {
            if (std::string(other) != c.command) {
                EXPECT_EQ(line_of(r, other), "ERROR") << sim_radio_profile_name(c.profile);
            }
        }
    }
    // The makers name themselves; the generic profiles never pass for one.
    sim_radio quectel = sim_radio_start(P::quectel_sa);
    EXPECT_EQ(line_of(quectel, "+CGMI"), "Quectel");
    EXPECT_EQ(line_of(quectel, "+CGMM"), "RM500Q-GL");
    sim_radio lte = sim_radio_start(P::lte);
    EXPECT_EQ(line_of(lte, QENG), "ERROR");
}

// A handover changes the serving cell in every answer: the makers' PCI and
// cell identity, and the standard registration's cell.
TEST(RadioSim, HandoverMovesToTheOtherCell) {
    sim_radio r = sim_radio_start(P::simcom_nsa);
    EXPECT_EQ(fields(line_of(r, "+CEREG?"))[3], "\"0B3C2D1\"");
    EXPECT_EQ(fields(lines_of(r, "+CPSI?").at(1))[1], "321");
    sim_radio_handover(r);
    EXPECT_EQ(fields(line_of(r, "+CEREG?"))[3], "\"0B3C2D2\"");
    EXPECT_EQ(fields(lines_of(r, "+CPSI?").at(0))[5], "301");
    EXPECT_EQ(fields(lines_of(r, "+CPSI?").at(1))[1], "412");
    sim_radio_handover(r);
    EXPECT_EQ(fields(lines_of(r, "+CPSI?").at(0))[5], "123");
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
