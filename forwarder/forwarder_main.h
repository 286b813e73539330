// pellwick's start-up: the command line; then lock, settings, their check,
// the saved state, the AT port and the polling cycle without end; or, with
// --test, one test push. The fixed paths of the daemon live here.
#pragma once

// The daemon's exit status: 0 whenever it returns, which it does only when
// start-up fails, or after -h; 1 for an unknown argument. With --test, 0
// when the test push was delivered and 1 when not.
int forwarder_main(int argc, char** argv);

// One test message through the push service configured at config_path,
// printing the service's answer: 0 delivered, 1 not (or the settings are
// missing or incomplete). Touches no state file and takes no lock, so it
// runs beside the daemon.
int forwarder_test_push(const char* config_path);
