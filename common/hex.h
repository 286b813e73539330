// Hexadecimal digits, one way for every reader and writer of them: the value
// of a digit of either case, and the digit that stands for a value.
#pragma once

// 0 to 15 for a hexadecimal digit of either case; -1 for any other byte.
inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The digit for the low four bits of v: upper case unless lower_case.
inline char hex_digit(unsigned v, bool lower_case = false) {
    return (lower_case ? "0123456789abcdef" : "0123456789ABCDEF")[v & 15];
}
