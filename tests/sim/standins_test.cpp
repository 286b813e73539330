// The stand-ins for the platform's tools, run from the directory that tests
// put first on PATH, the way the programs run them: through the shell.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "modem_sim.h"
#include "pdu_builder.h"
#include "process.h"
#include "test_support.h"

namespace {

// Runs a shell command line with the stand-ins first on PATH.
child_output run_sh(const std::string& line, child_stderr err = child_stderr::join) {
    std::string full = "PATH=" + shell_quote(MT_STANDINS_DIR) + ":\"$PATH\"; " + line;
    auto r = child_run({"/bin/sh", "-c", full}, err, 1 << 20);
    EXPECT_TRUE(r);
    return r ? *r : child_output{};
}

int exit_code(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(Standins, TomModemPrintsTheAnswerInBothArgumentOrders) {
    auto sim = modem_sim::start();
    ASSERT_TRUE(sim);
    auto pdu = build_deliver_pdu(sms_deliver{});
    ASSERT_TRUE(pdu);
    sim->store_next(*pdu);
    sim->store_next(*pdu);
    const std::string port = shell_quote(sim->port());
    const std::string cpms = "+CPMS: \"SM\",2,50,\"SM\",2,50,\"SM\",2,50\nOK\n";

    // The console's and the monitor's order: port, -c, command.
    auto r = run_sh("tom_modem " + port + " -c 'AT+CPMS?' 2>/dev/null");
    EXPECT_EQ(r.output, cpms);
    EXPECT_EQ(exit_code(r.status), 0);
    // The forwarder's order: -c command -d port -b speed.
    r = run_sh("tom_modem -c 'AT+CPMS?' -d " + port + " -b 115200 2>/dev/null");
    EXPECT_EQ(r.output, cpms);

    // A listing: each header line followed by its PDU line.
    run_sh("tom_modem " + port + " -c AT+CMGF=0");
    r = run_sh("tom_modem -c 'AT+CMGL=4' -d " + port + " -b 115200");
    const std::string len = std::to_string(tpdu_length(*pdu));
    EXPECT_EQ(r.output,
              "+CMGL: 0,0,," + len + "\n" + *pdu + "\n+CMGL: 1,0,," + len + "\n" + *pdu + "\nOK\n");

    // The command reaches the modem as one argument, quotes and all.
    r = run_sh("tom_modem " + port + " -c 'AT+CSCS=\"GSM\"'");
    EXPECT_EQ(r.output, "OK\n");
    EXPECT_EQ(sim->commands().back(), "AT+CSCS=\"GSM\"");

    // An error result and a modem that never answers are failures.
    sim->fail_command("AT+CSQ", "+CME ERROR: 30");
    r = run_sh("tom_modem " + port + " -c AT+CSQ");
    EXPECT_EQ(r.output, "+CME ERROR: 30\n");
    EXPECT_NE(exit_code(r.status), 0);
    sim->set_silent(true);
    r = run_sh("TOM_MODEM_TIMEOUT_MS=300 tom_modem " + port + " -c AT", child_stderr::discard);
    EXPECT_EQ(r.output, "");
    EXPECT_NE(exit_code(r.status), 0);

    r = run_sh("tom_modem /nonexistent/ttyUSB7 -c AT");
    EXPECT_NE(exit_code(r.status), 0);
    EXPECT_NE(r.output.find("Couldn't open port"), std::string::npos) << r.output;
}

TEST(Standins, ModemCtrlWritesTheChosenValues) {
    temp_dir dir;
    const std::string env = "QMODEM_CACHE_DIR=" + shell_quote(dir.path()) +
                            " MODEM_CTRL_LOG=" + shell_quote(dir.file("calls")) + " ";
    auto r =
        run_sh(env +
               "MODEM_CTRL_BAND='LTE BAND 41' MODEM_CTRL_ISP='CHN-UNICOM' MODEM_CTRL_RSRP=-101 "
               "modem_ctrl.sh info modem1");
    EXPECT_EQ(exit_code(r.status), 0) << r.output;
    // Read back with jq, as the monitor does.
    auto jq = [&](const std::string& key) {
        return run_sh("cat " + shell_quote(dir.path()) +
                      "/cache_info_* | jq -r '.modem_info[] | select(.key == \"" + key +
                      "\") | .value'")
            .output;
    };
    EXPECT_EQ(jq("Band"), "LTE BAND 41\n");
    EXPECT_EQ(jq("ISP"), "CHN-UNICOM\n");
    EXPECT_EQ(jq("RSRP"), "-101\n");

    // A values file, read on every run, wins over the environment; quotes survive.
    write_file(dir.file("values"), "Band=NR n78\nISP=Say \"hi\" \\o/\n");
    r = run_sh(env + "MODEM_CTRL_VALUES=" + shell_quote(dir.file("values")) +
               " MODEM_CTRL_BAND=ignored modem_ctrl.sh info modem1");
    EXPECT_EQ(exit_code(r.status), 0);
    EXPECT_EQ(jq("Band"), "NR n78\n");
    EXPECT_EQ(jq("ISP"), "Say \"hi\" \\o/\n");
    EXPECT_EQ(jq("RSRP"), "-95\n") << "the default";

    EXPECT_NE(exit_code(run_sh(env + "modem_ctrl.sh info ../x").status), 0);
    EXPECT_EQ(read_file(dir.file("calls")), "info modem1\ninfo modem1\ninfo ../x\n");
}

TEST(Standins, UciRecordsCallsAndKeepsValues) {
    temp_dir dir;
    const std::string env = "UCI_LOG=" + shell_quote(dir.file("log")) +
                            " UCI_STORE=" + shell_quote(dir.file("store")) + " ";
    auto r =
        run_sh(env + "uci set toastpane.trigger.display=false && " + env + "uci commit toastpane");
    EXPECT_EQ(exit_code(r.status), 0);
    r = run_sh(env + "uci get toastpane.trigger.display");
    EXPECT_EQ(r.output, "false\n");
    EXPECT_EQ(exit_code(r.status), 0);
    r = run_sh(env + "uci -q get toastpane.trigger.displayed_sms_new");
    EXPECT_EQ(r.output, "");
    EXPECT_NE(exit_code(r.status), 0);
    EXPECT_EQ(
        read_file(dir.file("log")),
        "set toastpane.trigger.display=false\ncommit toastpane\nget toastpane.trigger.display\n"
        "-q get toastpane.trigger.displayed_sms_new\n");
}
