#include "pdu_oracle.h"

#include <sys/wait.h>

#include <cstdlib>
#include <sstream>

#include "process.h"

namespace {

constexpr const char* ORACLE_PYTHON = "/usr/bin/python3";  // Debian's, where python3-gammu lives
constexpr size_t ORACLE_MAX_OUTPUT = 1 << 20;

std::string from_hex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
    }
    return out;
}

std::optional<oracle_sms> parse_fields(const std::string& line) {
    std::istringstream words(line);
    std::string word;
    if (!(words >> word) || word != "ok") return std::nullopt;
    oracle_sms sms;
    while (words >> word) {
        size_t eq = word.find('=');
        if (eq == std::string::npos) continue;
        std::string key = word.substr(0, eq);
        std::string value = from_hex(word.substr(eq + 1));
        if (key == "type")
            sms.type = value;
        else if (key == "smsc")
            sms.smsc = value;
        else if (key == "number")
            sms.number = value;
        else if (key == "text")
            sms.text = value;
        else if (key == "coding")
            sms.coding = value;
        else if (key == "datetime")
            sms.datetime = value;
        else if (key == "udh_ref")
            sms.udh_ref = std::atoi(value.c_str());
        else if (key == "udh_ref16")
            sms.udh_ref16 = value == "1";
        else if (key == "udh_part")
            sms.udh_part = std::atoi(value.c_str());
        else if (key == "udh_total")
            sms.udh_total = std::atoi(value.c_str());
    }
    return sms;
}

}  // namespace

std::optional<std::vector<std::optional<oracle_sms>>> pdu_oracle_decode(
    const std::vector<std::string>& hex_pdus) {
    std::vector<std::string> argv = {ORACLE_PYTHON, MT_PDU_ORACLE, "--fields"};
    for (const auto& pdu : hex_pdus) {
        // An empty argument would make the oracle read standard input instead.
        argv.push_back(pdu.empty() ? "-" : pdu);
    }
    if (hex_pdus.empty()) return std::vector<std::optional<oracle_sms>>{};
    auto run = child_run(argv, child_stderr::inherit, ORACLE_MAX_OUTPUT);
    if (!run || !WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) return std::nullopt;
    std::vector<std::optional<oracle_sms>> out;
    std::istringstream lines(run->output);
    std::string line;
    while (std::getline(lines, line)) out.push_back(parse_fields(line));
    if (out.size() != hex_pdus.size()) return std::nullopt;
    return out;
}

std::optional<oracle_sms> pdu_oracle_decode_one(const std::string& hex_pdu) {
    auto all = pdu_oracle_decode({hex_pdu});
    if (!all || all->empty()) return std::nullopt;
    return (*all)[0];
}
