#include "config_file.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "console_log.h"
#include "text_file.h"

const jr_token* config_file::member(size_t object, const char* key) const {
    for (size_t m = doc.tokens[object].first_child; m != 0; m = doc.tokens[m].next_sibling) {
        if (jr_key(doc, doc.tokens[m]) == key) return &doc.tokens[m];
    }
    return nullptr;
}

std::optional<size_t> config_file::section(const char* name) const {
    const jr_token* t = member(0, name);
    if (t == nullptr || t->type != JR_OBJECT) return std::nullopt;
    return static_cast<size_t>(t - doc.tokens.data());
}

const jr_token* config_file::value(const char* section_name, const char* key) const {
    std::optional<size_t> s = section(section_name);
    return s ? member(*s, key) : nullptr;
}

std::optional<std::string> config_file::string(const char* section_name, const char* key) const {
    const jr_token* t = value(section_name, key);
    if (t == nullptr || (t->type != JR_STRING && t->type != JR_PRIMITIVE)) return std::nullopt;
    return jr_string(doc, *t);
}

std::optional<int> config_file::number(const char* section_name, const char* key) const {
    const jr_token* t = value(section_name, key);
    if (t == nullptr || t->type != JR_PRIMITIVE) return std::nullopt;
    return jr_int(doc, *t);
}

void config_file::error_at(const jr_token& t, const char* what) const {
    size_t line = 0, column = 0;
    size_t offset = t.key_length > 0 ? t.key_start - 1 : t.start;
    jr_position(doc.text, offset, &line, &column);
    log_always("ERROR", "配置文件 %s 第%zu行第%zu列: %s", path, line, column, what);
}

std::optional<config_file> config_file_read(int fd, const char* path, size_t max) {
    // Read to the end rather than trusting a size found by seeking: the
    // text is whatever the file holds when it is read.
    int error = 0;
    std::optional<std::string> text = read_whole(fd, max, &error);
    if (!text) {
        if (error == EFBIG) {
            log_always("ERROR", "配置文件 %s 过大 (最多 %zu 字节)", path, max);
        } else {
            log_always("ERROR", "无法读取配置文件 %s: %s", path, strerror(error));
        }
        return std::nullopt;
    }
    config_file file;
    file.path = path;
    jr_error parse_error;
    if (!jr_parse_document(std::move(*text), &file.doc, &parse_error)) {
        log_always("ERROR", "配置文件 %s 第%zu行第%zu列: %s", path, parse_error.line,
                   parse_error.column, parse_error.what);
        return std::nullopt;
    }
    if (file.doc.tokens[0].type != JR_OBJECT) {
        log_always("ERROR", "配置文件 %s 第1行第1列: 应为JSON对象", path);
        return std::nullopt;
    }
    return file;
}
