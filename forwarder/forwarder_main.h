// pellwick's start-up: the command line; then lock, settings, their check,
// the saved state, the AT port and the polling cycle without end; or, with
// --test, one test push. The fixed paths of the daemon live here.
#pragma once

// The daemon's exit status: 0 whenever it returns, which it does only when
// start-up fails, or after -h; 1 for an unknown argument. With --test, 0
// when the test push was delivered and 1 when not, 2 for an unknown target.
int forwarder_main(int argc, char** argv);

// One test message through each push target configured at config_path (or
// only the one named), printing each service's answer and, for each target,
// one line "test NAME ok" or "test NAME failed" for a program to read:
// 0 all delivered, 1 one not (or the settings are missing or incomplete),
// 2 no target of that name. Touches no state file and takes no lock, so it
// runs beside the daemon.
constexpr int FORWARDER_TEST_NO_TARGET = 2;
int forwarder_test_push(const char* config_path, const char* name = nullptr);
