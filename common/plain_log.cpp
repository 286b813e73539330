#include "plain_log.h"

#include <cstdio>

void plain_vprint(const char* format, va_list args) {
    vprintf(format, args);
    fflush(stdout);
}

void plain_print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    plain_vprint(format, args);
    va_end(args);
}

void plain_line(const char* text) {
    fputs(text, stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

void plain_error(const std::string& text) {
    if (!text.empty()) fwrite(text.data(), 1, text.size(), stderr);
}
