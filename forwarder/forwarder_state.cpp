#include "forwarder_state.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "file_write.h"
#include "json_reader.h"
#include "json_writer.h"
#include "plain_log.h"
#include "text_file.h"

namespace {

// Room for the names, numbers and punctuation around each value, and the
// widest escape of one byte: the writer drops what does not fit, so the
// buffer is sized for the worst case.
constexpr size_t kDocumentRoom = 256;
constexpr size_t kValueRoom = 64;
constexpr size_t kEscapeWidth = 6;

size_t room(const std::string& text) {
    return kValueRoom + kEscapeWidth * text.size();
}

size_t document_size(const forwarder_state& s) {
    size_t n = kDocumentRoom;
    for (const outbox_target& t : s.box.targets)
        n += 2 * kValueRoom + room(t.name) + room(t.parked);
    for (const outbox_entry& e : s.box.entries) {
        n += 5 * kValueRoom + room(e.target) + room(e.text) + e.parts.size() * kValueRoom;
    }
    for (const partial_message& p : s.partials) {
        n += 12 * kValueRoom + room(p.key.sender) + room(p.sender) + p.ids.size() * kValueRoom;
        for (const std::string& t : p.texts) n += room(t);
    }
    for (const health_mark& h : s.health) n += 3 * kValueRoom + room(h.name);
    return n + s.seen.size() * 3 * kValueRoom;
}

// The fields of every record of the file, one routine for both ways: it
// writes each member when writing, and reads each member when reading (a
// member that is missing or of another kind leaves the field as it was).
// Numbers are written as signed 64-bit decimals.
struct field_io {
    bool writing = false;
    // Writing: the writer's position and room.
    char* pos = nullptr;
    size_t left = 0;
    // Reading: the document and the object being read.
    const jr_document* doc = nullptr;
    const jr_token* object = nullptr;

    const jr_token* member(const char* key, int32_t type) const {
        for (size_t m = object->first_child; m != 0 && m < doc->tokens.size();
             m = doc->tokens[m].next_sibling) {
            const jr_token& t = doc->tokens[m];
            if (t.type == type && jr_key(*doc, t) == key) return &t;
        }
        return nullptr;
    }

    // Texts are written as C texts (up to a first NUL, which no decoded
    // message holds but a "\u0000" in the file would give), so they are read so.
    static std::string c_text(std::string value) {
        value.resize(strlen(value.c_str()));
        return value;
    }
    void text(const char* key, std::string& value) {
        if (writing) {
            pos = jw_string(pos, key, value.c_str(), JW_WHOLE, &left);
        } else if (const jr_token* t = member(key, JR_STRING)) {
            value = c_text(jr_string(*doc, *t));
        }
    }
    void number(const char* key, int64_t& value) {
        if (writing) {
            pos = jw_long(pos, key, value, &left);
        } else if (const jr_token* t = member(key, JR_PRIMITIVE)) {
            value = jr_long(*doc, *t);
        }
    }
    void number(const char* key, uint64_t& value) {
        auto v = static_cast<int64_t>(value);
        number(key, v);
        value = v < 0 ? 0 : static_cast<uint64_t>(v);
    }
    void number(const char* key, int32_t& value) {
        int64_t v = value;
        number(key, v);
        value = v < INT32_MIN || v > INT32_MAX ? 0 : static_cast<int32_t>(v);
    }
    void flag(const char* key, bool& value) {
        if (writing) {
            pos = jw_bool(pos, key, value ? 1 : 0, &left);
        } else if (const jr_token* t = member(key, JR_PRIMITIVE)) {
            value = jr_is_word(*doc, *t, "true");
        }
    }

    // The array member key, one element per item of items; read elements
    // are appended, each read from a default item by each_item.
    template <typename T, void (*each_item)(field_io&, T&)>
    void array(const char* key, std::vector<T>& items) {
        array_of(key, &items, items.size(), &item_at<T>, &visit<T, each_item>);
    }

    template <typename T>
    static void* item_at(void* items, size_t i, bool add) {
        auto& v = *static_cast<std::vector<T>*>(items);
        if (add) v.emplace_back();
        return add ? &v.back() : &v[i];
    }
    template <typename T, void (*each_item)(field_io&, T&)>
    static void visit(field_io& f, void* item) {
        each_item(f, *static_cast<T*>(item));
    }
    // The loop of array(), once for every kind of item.
    void array_of(const char* key, void* items, size_t count,
                  void* (*at)(void* items, size_t i, bool add),
                  void (*each)(field_io& f, void* item)) {
        if (writing) {
            pos = jw_array_begin(pos, key, &left);
            for (size_t i = 0; i < count; i++) each(*this, at(items, i, false));
            pos = jw_array_end(pos, &left);
            return;
        }
        const jr_token* a = member(key, JR_ARRAY);
        if (a == nullptr) return;
        const jr_token* outer = object;
        for (size_t m = a->first_child; m != 0 && m < doc->tokens.size();
             m = doc->tokens[m].next_sibling) {
            object = &doc->tokens[m];
            each(*this, at(items, 0, true));
        }
        object = outer;
    }
    // An element that is an object: true when its members are to be
    // written or can be read; close() ends it.
    bool open() {
        if (!writing) return object->type == JR_OBJECT;
        pos = jw_object_begin(pos, nullptr, &left);
        return true;
    }
    void close() {
        if (writing) pos = jw_object_end(pos, &left);
    }
    // An element that is a plain value.
    void element(uint64_t& value) {
        if (writing) {
            pos = jw_long(pos, nullptr, static_cast<int64_t>(value), &left);
        } else if (object->type == JR_PRIMITIVE) {
            const int64_t v = jr_long(*doc, *object);
            value = v < 0 ? 0 : static_cast<uint64_t>(v);
        }
    }
    void element(std::string& value) {
        if (writing) {
            pos = jw_string(pos, nullptr, value.c_str(), JW_WHOLE, &left);
        } else if (object->type == JR_STRING) {
            value = c_text(jr_string(*doc, *object));
        }
    }
};

void target_fields(field_io& f, outbox_target& t) {
    if (!f.open()) return;
    f.text("name", t.name);
    f.number("settings", t.settings);
    f.text("parked", t.parked);
    f.close();
}

void id_element(field_io& f, uint64_t& id) {
    f.element(id);
}

void text_element(field_io& f, std::string& text) {
    f.element(text);
}

void entry_fields(field_io& f, outbox_entry& e) {
    if (!f.open()) return;
    f.number("id", e.id);
    f.text("target", e.target);
    f.number("since", e.since);
    f.number("tries", e.tries);
    f.text("text", e.text);
    f.array<uint64_t, id_element>("parts", e.parts);
    f.close();
}

void partial_fields(field_io& f, partial_message& p) {
    if (!f.open()) return;
    f.text("address", p.key.sender);
    f.number("ref", p.key.ref);
    f.flag("ref16", p.key.ref16);
    f.number("total", p.key.total);
    f.text("sender", p.sender);
    f.number("from", p.from);
    f.number("to", p.to);
    f.number("first", p.first);
    f.flag("sent", p.sent);
    f.number("index", p.index);
    f.number("time", p.timestamp);
    f.array<uint64_t, id_element>("ids", p.ids);
    f.array<std::string, text_element>("texts", p.texts);
    f.close();
}

void seen_fields(field_io& f, seen_entry& e) {
    if (!f.open()) return;
    f.number("id", e.id);
    f.number("gone", e.gone);
    f.close();
}

void health_fields(field_io& f, health_mark& h) {
    if (!f.open()) return;
    f.text("name", h.name);
    f.number("since", h.since);
    f.flag("told", h.told);
    f.close();
}

// An entry of the retry queue of the releases before the record.
void retry_text(field_io& f, std::string& text) {
    if (f.open()) f.text("text", text);
}

void record_fields(field_io& io, forwarder_state& s) {
    int64_t version = STATE_VERSION;
    io.number("version", version);
    io.number("clock", s.clock);
    io.flag("started", s.started);
    io.number("next", s.box.next_id);
    io.array<outbox_target, target_fields>("targets", s.box.targets);
    io.array<outbox_entry, entry_fields>("outbox", s.box.entries);
    io.array<partial_message, partial_fields>("partial", s.partials);
    io.array<seen_entry, seen_fields>("seen", s.seen);
    io.array<health_mark, health_fields>("health", s.health);
}

// What a file may hold that the record cannot use is left out: a message
// owed to no target, a long message whose parts do not match its count.
void keep_usable(forwarder_state& s) {
    // Ids are written as signed numbers: the next stays within them.
    const uint64_t id_max = INT64_MAX;
    auto& entries = s.box.entries;
    for (auto it = entries.begin(); it != entries.end();) {
        s.box.next_id = std::max(s.box.next_id, std::min(it->id, id_max - 1) + 1);
        it = it->target.empty() ? entries.erase(it) : it + 1;
    }
    s.box.next_id = std::min(std::max<uint64_t>(s.box.next_id, 1), id_max);
    auto& partials = s.partials;
    for (auto it = partials.begin(); it != partials.end();) {
        const auto total = static_cast<size_t>(std::max(0, it->key.total));
        const bool usable = total >= 2 && it->ids.size() == total && it->texts.size() == total;
        it = usable ? it + 1 : partials.erase(it);
    }
    auto& seen = s.seen;
    for (auto it = seen.begin(); it != seen.end();) it = it->id == 0 ? seen.erase(it) : it + 1;
}

// The file at path as a document whose value is an object; false, with
// *error an errno (EINVAL: not such a document), otherwise.
bool read_object(const std::string& path, jr_document& doc, int* error) {
    std::optional<std::string> text = read_whole(path.c_str(), STATE_FILE_MAX, error);
    if (!text) return false;
    doc.text = std::move(*text);
    size_t count = 0;
    if (jr_tokenize(doc.text.data(), doc.text.size(), 0, nullptr, 0, &count) > 0) {
        std::vector<jr_token> tokens(count);
        size_t again = 0;
        jr_tokenize(doc.text.data(), doc.text.size(), 0, tokens.data(), tokens.size(), &again);
        doc.tokens = std::move(tokens);
    }
    if (doc.tokens.empty() || doc.tokens[0].type != JR_OBJECT) {
        *error = EINVAL;
        return false;
    }
    return true;
}

}  // namespace

bool forwarder_state_load(const std::string& path, forwarder_state& state) {
    state = forwarder_state{};
    int error = 0;
    jr_document doc;
    if (!read_object(path, doc, &error)) {
        if (error == EINVAL) {
            plain_print("状态文件格式有误，已忽略: %s\n", path.c_str());
        } else if (error != ENOENT) {
            plain_print("无法读取状态文件: %s (%s)\n", path.c_str(), strerror(error));
        }
        return false;
    }
    field_io io;
    io.doc = &doc;
    io.object = &doc.tokens[0];
    record_fields(io, state);
    keep_usable(state);
    return true;
}

bool forwarder_state_save(const std::string& path, const forwarder_state& state) {
    std::vector<char> buffer(document_size(state));
    field_io io;
    io.writing = true;
    io.left = buffer.size() - 1;
    io.pos = jw_object_begin(buffer.data(), nullptr, &io.left);
    // The writing way only reads the record.
    record_fields(io, const_cast<forwarder_state&>(state));
    io.pos = jw_object_end(io.pos, &io.left);
    io.pos = jw_finish(io.pos, &io.left);
    if (!file_replace(path.c_str(), std::string_view(buffer.data(), io.pos - buffer.data()),
                      file_sync::yes, FILE_MODE_PRIVATE)) {
        plain_print("无法写入状态文件: %s (%s)\n", path.c_str(), strerror(errno));
        return false;
    }
    return true;
}

std::optional<std::vector<std::string>> forwarder_old_retries(const std::string& path) {
    int error = 0;
    jr_document doc;
    if (!read_object(path, doc, &error)) return std::nullopt;
    field_io io;
    io.doc = &doc;
    io.object = &doc.tokens[0];
    std::vector<std::string> texts;
    io.array<std::string, retry_text>("retry", texts);
    return texts;
}

seen_entry* seen_at(forwarder_state& state, uint64_t id) {
    for (seen_entry& e : state.seen) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

void seen_add(forwarder_state& state, uint64_t id) {
    if (seen_entry* e = seen_at(state, id)) {
        e->gone = -1;
        return;
    }
    state.seen.push_back(seen_entry{id, -1});
}
