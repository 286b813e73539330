#include "sms_pdu.h"

#include <vector>

#include "hex.h"
#include "utf8.h"

namespace {

constexpr uint8_t kUdhiBit = 0x40;
constexpr uint8_t kMessageTypeBits = 0x03;  // of the first octet
constexpr uint8_t kDeliverType = 0x00;
constexpr uint8_t kTypeOfNumberBits = 0x70;  // of the type of address
constexpr uint8_t kAlphanumericType = 0x50;
constexpr uint8_t kInternationalType = 0x10;
constexpr uint8_t kZoneSignBit = 0x08;  // in the zone's tens nibble
constexpr uint8_t kGsm7Escape = 0x1B;
constexpr int kStampFields = 6;  // year .. second; the seventh byte, the zone, is read apart
constexpr int kBaseYear = 2000;
constexpr uint8_t kIeConcat8 = 0x00;
constexpr uint8_t kIeConcat16 = 0x08;

bool hex_bytes(std::string_view hex, std::vector<uint8_t>& out) {
    if (hex.empty() || hex.size() % 2 != 0) return false;
    out.resize(hex.size() / 2);
    for (size_t i = 0; i < out.size(); i++) {
        int hi = hex_value(hex[2 * i]);
        int lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Two decimal digits with the tens in the low nibble. A nibble above 9 ends
// the number early.
int swapped_bcd(uint8_t b) {
    int tens = b & 0x0F;
    int units = b >> 4;
    if (tens > 9) return 0;
    if (units > 9) return tens;
    return tens * 10 + units;
}

// Days from 1970-01-01 to the given proleptic Gregorian date (month 1..12).
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Seconds since 1970 of a date and time read as UTC; a month above 12, a day
// past the month's end, or an hour, minute or second out of range carries
// into the next unit as calendar arithmetic does.
int64_t utc_seconds(int year, int month, int day, int hour, int minute, int second) {
    int64_t y = year + (month - 1) / 12;
    int64_t m = (month - 1) % 12 + 1;
    int64_t days = days_from_civil(y, m, 1) + (day - 1);
    return days * 86400 + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
}

// Septets are mapped to ASCII where the codes agree; the default alphabet's
// own letters and the extension table are not translated.
char septet_char(uint8_t s) {
    if (s == 0x00) return '@';
    if (s == 0x0D || s == 0x0A) return static_cast<char>(s);
    if (s >= 0x20 && s <= 0x7E) return static_cast<char>(s);
    return ' ';
}

// count septets packed from bit first_bit of data[0..size), as raw values;
// stops where the data ends.
std::string unpack_septets(const uint8_t* data, size_t size, size_t first_bit, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; i++) {
        size_t bit = first_bit + 7 * i;
        size_t at = bit / 8;
        unsigned shift = bit % 8;
        if (at >= size) break;
        unsigned v = data[at] >> shift;
        if (shift > 1) {
            if (at + 1 >= size) break;
            v |= static_cast<unsigned>(data[at + 1]) << (8 - shift);
        }
        out += static_cast<char>(v & 0x7F);
    }
    return out;
}

// The GSM 7-bit default alphabet in UTF-8, by septet value; the escape to the
// extension table (0x1B) is read apart. Texts in place rather than pointers
// to them: a table of pointers costs a relocation per entry in every build
// that is position independent.
// clang-format off
const char kGsm7Text[128][4] = {
    "@", "\u00A3", "$", "\u00A5", "\u00E8", "\u00E9", "\u00F9", "\u00EC",
    "\u00F2", "\u00C7", "\n", "\u00D8", "\u00F8", "\r", "\u00C5", "\u00E5",
    "\u0394", "_", "\u03A6", "\u0393", "\u039B", "\u03A9", "\u03A0", "\u03A8",
    "\u03A3", "\u0398", "\u039E", " ", "\u00C6", "\u00E6", "\u00DF", "\u00C9",
    " ", "!", "\"", "#", "\u00A4", "%", "&", "'", "(", ")", "*", "+", ",", "-", ".", "/",
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", ":", ";", "<", "=", ">", "?",
    "\u00A1", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O",
    "P", "Q", "R", "S", "T", "U", "V", "W", "X", "Y", "Z", "\u00C4", "\u00D6", "\u00D1",
    "\u00DC", "\u00A7",
    "\u00BF", "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o",
    "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z", "\u00E4", "\u00F6", "\u00F1",
    "\u00FC", "\u00E0",
};
// clang-format on

// The extension table's characters, by the septet after the escape.
const char* gsm7_extension(uint8_t septet) {
    switch (septet) {
        case 0x0A:
            return "\f";
        case 0x14:
            return "^";
        case 0x28:
            return "{";
        case 0x29:
            return "}";
        case 0x2F:
            return "\\";
        case 0x3C:
            return "[";
        case 0x3D:
            return "~";
        case 0x3E:
            return "]";
        case 0x40:
            return "|";
        case 0x65:
            return "\u20AC";
        default:
            return nullptr;
    }
}

// Septets as UTF-8 text through the default alphabet. An escape that names
// no extension character shows the next septet's own character, as the
// alphabet asks.
std::string gsm7_text(const std::string& septets) {
    std::string text;
    for (size_t i = 0; i < septets.size(); i++) {
        auto s = static_cast<uint8_t>(septets[i]);
        if (s == kGsm7Escape && i + 1 < septets.size()) {
            auto next = static_cast<uint8_t>(septets[++i]);
            const char* ext = gsm7_extension(next);
            text += ext != nullptr ? ext : kGsm7Text[next];
        } else {
            text += kGsm7Text[s];
        }
    }
    return text;
}

// An alphanumeric originating address (a bank's or a service's name): the
// septets that the useful semi-octets hold, as UTF-8 text, cut to whole
// characters within SMS_SENDER_MAX bytes.
std::string alphanumeric_sender(const uint8_t* data, size_t bytes, size_t semi_octets) {
    std::string text = gsm7_text(unpack_septets(data, bytes, 0, semi_octets * 4 / 7));
    utf8_cut(text, SMS_SENDER_MAX);
    return text;
}

// The digits of a numeric address: each byte's low nibble, then its high
// one, a nibble above 9 (the filler among them) dropped, at most
// SMS_SENDER_MAX; then a leading 86 once, and leading zeros while more than
// one digit remains.
std::string numeric_sender(const uint8_t* data, size_t bytes) {
    std::string sender;
    for (size_t i = 0; i < bytes && sender.size() < SMS_SENDER_MAX; i++) {
        const int nibbles[2] = {data[i] & 0x0F, data[i] >> 4};
        for (int n : nibbles) {
            if (n <= 9 && sender.size() < SMS_SENDER_MAX) sender += static_cast<char>('0' + n);
        }
    }
    if (sender.compare(0, 2, "86") == 0) sender.erase(0, 2);
    size_t zeros = 0;
    while (zeros + 1 < sender.size() && sender[zeros] == '0') zeros++;
    sender.erase(0, zeros);
    return sender;
}

// The address as it was sent: "+" before the digits of an international
// number, nothing dropped but the filler.
std::string sent_number(const uint8_t* data, size_t bytes, bool international) {
    std::string number = international ? "+" : "";
    for (size_t i = 0; i < bytes; i++) {
        const int nibbles[2] = {data[i] & 0x0F, data[i] >> 4};
        for (int n : nibbles) {
            if (n <= 9 && number.size() < SMS_SENDER_MAX) number += static_cast<char>('0' + n);
        }
    }
    return number;
}

// UCS-2, high byte first. A surrogate pair becomes its one four-byte UTF-8
// character; a lone surrogate unit has no UTF-8 form and becomes U+FFFD, so
// that the text stays valid for every JSON and web peer it is pushed to. A
// character that does not fit the working text whole is left out.
std::string ucs2_text(const uint8_t* data, size_t size) {
    std::string out;
    size_t units = size / 2;
    for (size_t i = 0; i < units; i++) {
        uint32_t u = static_cast<uint32_t>(data[2 * i]) << 8 | data[2 * i + 1];
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units) {
            uint32_t low = static_cast<uint32_t>(data[2 * i + 2]) << 8 | data[2 * i + 3];
            if (low >= 0xDC00 && low <= 0xDFFF) {
                u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
                i++;
            }
        }
        if (u >= 0xD800 && u <= 0xDFFF) u = UTF8_REPLACEMENT;
        if (out.size() + utf8_length(u) <= SMS_TEXT_WORK) utf8_append(out, u);
    }
    return out;
}

std::string octet_text(const uint8_t* data, size_t size) {
    std::string out;
    if (size > SMS_TEXT_WORK) size = SMS_TEXT_WORK;
    for (size_t i = 0; i < size; i++) {
        uint8_t b = data[i];
        out += (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
    }
    return out;
}

// Walks the information elements of the header in data[0..h) for the first
// concatenation element.
void read_concat(const uint8_t* data, size_t h, sms_record& record) {
    size_t pos = 0;
    while (pos + 2 <= h) {
        uint8_t id = data[pos];
        size_t len = data[pos + 1];
        const uint8_t* v = data + pos + 2;
        if (pos + 2 + len > h) return;
        if (id == kIeConcat8 && len == 3) {
            record.ref = v[0];
            record.total = v[1];
            record.part = v[2];
            return;
        }
        if (id == kIeConcat16 && len == 4) {
            record.ref = v[0] << 8 | v[1];
            record.ref16 = true;
            record.total = v[2];
            record.part = v[3];
            return;
        }
        pos += 2 + len;
    }
}

}  // namespace

bool sms_pdu_decode(std::string_view hex_line, sms_record& record,
                    const sms_decode_options& options) {
    std::vector<uint8_t> pdu;
    if (!hex_bytes(hex_line, pdu)) return false;
    const size_t L = pdu.size();
    if (L < 2) return false;

    const size_t s = pdu[0];
    if (s + 3 >= L) return false;  // first octet, address length and type must be present
    // A stored outgoing message (which some modems list too) has another
    // layout: read as a deliver it would be forwarded as garbage.
    if ((pdu[s + 1] & kMessageTypeBits) != kDeliverType) return false;
    const bool udhi = (pdu[s + 1] & kUdhiBit) != 0;
    const size_t digits = pdu[s + 2];
    const size_t p = s + 4 + (digits + 1) / 2;  // protocol identifier
    // Data coding scheme at p+1, time stamp at p+2..p+8, user data length at p+9.
    if (p + 9 >= L) return false;

    const uint8_t* address = pdu.data() + s + 4;
    const uint8_t type_of_number = pdu[s + 3] & kTypeOfNumberBits;
    if (type_of_number == kAlphanumericType) {
        record.sender = alphanumeric_sender(address, p - (s + 4), digits);
        record.address = record.sender;
    } else {
        record.sender = numeric_sender(address, p - (s + 4));
        record.address = sent_number(address, p - (s + 4), type_of_number == kInternationalType);
    }

    const uint8_t dcs = pdu[p + 1];
    int f[kStampFields];
    for (int i = 0; i < kStampFields; i++) f[i] = swapped_bcd(pdu[p + 2 + i]);
    const int year = kBaseYear + f[0];
    record.stamp = sms_stamp_fields{year, f[1], f[2], f[3], f[4], f[5]};
    record.timestamp =
        utc_seconds(year, f[1] == 0 ? 1 : f[1], f[2] == 0 ? 1 : f[2], f[3], f[4], f[5]);
    const uint8_t zone = pdu[p + 8];
    record.zone_quarters = swapped_bcd(static_cast<uint8_t>(zone & ~kZoneSignBit));
    if ((zone & kZoneSignBit) != 0) record.zone_quarters = -record.zone_quarters;

    const size_t udl = pdu[p + 9];
    const uint8_t* ud = pdu.data() + p + 10;
    const size_t R = L - (p + 10);

    record.ref = 0;
    record.ref16 = false;
    record.total = 1;
    record.part = 1;
    size_t header = 0;  // bytes of the header with its length byte; 0 without one
    if (udhi && R > 0 && ud[0] < R) {
        header = size_t{ud[0]} + 1;
        read_concat(ud + 1, ud[0], record);
    }

    std::string text;
    switch ((dcs >> 2) & 0x03) {
        case 0: {
            // The header and its fill bits take whole septets.
            size_t header_septets = (header * 8 + 6) / 7;
            size_t count = udl > header_septets ? udl - header_septets : 0;
            const std::string septets = unpack_septets(ud, R, header_septets * 7, count);
            if (options.gsm7_alphabet) {
                text = gsm7_text(septets);
                break;
            }
            for (char septet : septets) text += septet_char(static_cast<uint8_t>(septet));
            break;
        }
        case 2:
            text = ucs2_text(ud + header, R - header);
            break;
        default:
            text = octet_text(ud + header, R - header);
            break;
    }
    utf8_cut(text, options.content_max);
    record.content = std::move(text);
    return true;
}
