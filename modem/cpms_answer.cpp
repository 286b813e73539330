#include "cpms_answer.h"

cpms_fields read_cpms_line(std::string_view answer) {
    cpms_fields fields;
    size_t tag = answer.find("+CPMS:");
    if (tag == std::string_view::npos) return fields;
    fields.found = true;
    std::string_view line = answer.substr(tag);
    line = line.substr(0, line.find_first_of("\r\n"));
    size_t first = line.find(',');
    if (first == std::string_view::npos) return fields;
    fields.has_first = true;
    fields.after_first = line.substr(first + 1);
    size_t second = fields.after_first.find(',');
    if (second == std::string_view::npos) return fields;
    fields.has_second = true;
    fields.after_second = fields.after_first.substr(second + 1);
    return fields;
}
