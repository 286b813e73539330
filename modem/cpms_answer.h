// The storage answer, "+CPMS:", read once for every program: the forwarder
// takes its message count from it, the monitor its count and capacity. Kept
// apart from the AT client, so that a program that only reads answers links
// nothing else.
#pragma once

#include <string_view>

// The first "+CPMS:" line of an answer to "AT+CPMS?", cut at its carriage
// return or line feed, read once for every program: the text after its first
// comma, and after the next comma behind that. found is false without such
// a line; a missing comma leaves its view empty and its flag false. The
// views point into answer.
struct cpms_fields {
    bool found = false;
    bool has_first = false;
    bool has_second = false;
    std::string_view after_first;
    std::string_view after_second;
};
cpms_fields read_cpms_line(std::string_view answer);
