// The console server's command line: "-d" (debug log lines), "-h" and
// "--help", handled from left to right, their texts on standard output.
#pragma once

enum class command_line_result {
    run,         // go on starting the server
    exit_ok,     // help was shown: end with status 0
    exit_error,  // an unknown argument: end with status 1
};

// Stops at the first "-h", "--help" or unknown argument; later arguments
// are never looked at.
command_line_result handle_command_line(int argc, char** argv);
