#include "fw_log.h"

#include <cstdarg>

#include "plain_log.h"

void fw_print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    plain_vprint(format, args);
    va_end(args);
}

void fw_line(const char* text) {
    plain_line(text);
}
