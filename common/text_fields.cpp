#include "text_fields.h"

std::string_view nth_field(std::string_view line, int n) {
    size_t pos = 0;
    for (int i = 1;; i++) {
        pos = line.find_first_not_of(" \t", pos);
        if (pos == std::string_view::npos) return {};
        size_t end = line.find_first_of(" \t", pos);
        if (end == std::string_view::npos) end = line.size();
        if (i == n) return line.substr(pos, end - pos);
        pos = end;
    }
}
