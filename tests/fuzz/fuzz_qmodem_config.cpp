// The modem manager's UCI file as port discovery reads it, with the console's
// and the forwarder's rules: a port found is one quoted value of one line,
// within the rules' limits.
#include <string>

#include "fuzz_support.h"
#include "qmodem_config.h"

namespace {

void check(const char* path, const qmodem_rules& rules) {
    qmodem_lookup found = qmodem_read_at_port(path, rules);
    FUZZ_CHECK(found.opened && found.sections >= 0);
    if (!found.port) return;
    const std::string& port = *found.port;
    FUZZ_CHECK(port.size() < QMODEM_LINE_MAX);
    FUZZ_CHECK(port.find('\n') == std::string::npos && port.find('\0') == std::string::npos);
    if (rules.cut_at_cr) FUZZ_CHECK(port.find('\r') == std::string::npos);
    if (rules.value_max > 0) FUZZ_CHECK(port.size() <= rules.value_max);
    if (!rules.empty_value) FUZZ_CHECK(!port.empty());
    FUZZ_CHECK(port.find('\'') == std::string::npos);
    FUZZ_CHECK(found.sections >= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_memory_file file(data, size);
    check(file.path(), qmodem_rules{false, 0, true});   // the console's rules
    check(file.path(), qmodem_rules{true, 63, false});  // the forwarder's
    return 0;
}
