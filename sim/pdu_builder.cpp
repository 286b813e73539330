#include "pdu_builder.h"

#include <cstdint>

namespace {

constexpr int FIRST_OCTET_DELIVER = 0x04;  // SMS-DELIVER, no more messages waiting
constexpr int FIRST_OCTET_UDHI = 0x40;
constexpr int TOA_INTERNATIONAL = 0x91;
constexpr int TOA_NATIONAL = 0xA1;
constexpr int TOA_UNKNOWN = 0x81;
constexpr int TOA_ALPHANUMERIC = 0xD0;
constexpr int DCS_GSM7 = 0x00;
constexpr int DCS_DATA8 = 0x04;
constexpr int DCS_UCS2 = 0x08;
constexpr int DCS_ALPHABET_BITS = 0x0C;
constexpr int IEI_CONCAT8 = 0x00;
constexpr int IEI_CONCAT16 = 0x08;
constexpr int GSM7_ESCAPE = 0x1B;
constexpr int MAX_ZONE_QUARTERS = 79;  // two decimal digits, the sign apart

// The GSM 7-bit default alphabet: code point of each septet value.
// clang-format off
constexpr char32_t GSM7_BASIC[128] = {
    U'@',    U'\u00A3', U'$',      U'\u00A5', U'\u00E8', U'\u00E9', U'\u00F9', U'\u00EC',
    U'\u00F2', U'\u00C7', U'\n',     U'\u00D8', U'\u00F8', U'\r',     U'\u00C5', U'\u00E5',
    U'\u0394', U'_',      U'\u03A6', U'\u0393', U'\u039B', U'\u03A9', U'\u03A0', U'\u03A8',
    U'\u03A3', U'\u0398', U'\u039E', 0xFFFF,   U'\u00C6', U'\u00E6', U'\u00DF', U'\u00C9',
    U' ',    U'!',      U'"',      U'#',      U'\u00A4', U'%',      U'&',      U'\'',
    U'(',    U')',      U'*',      U'+',      U',',      U'-',      U'.',      U'/',
    U'0',    U'1',      U'2',      U'3',      U'4',      U'5',      U'6',      U'7',
    U'8',    U'9',      U':',      U';',      U'<',      U'=',      U'>',      U'?',
    U'\u00A1', U'A',      U'B',      U'C',      U'D',      U'E',      U'F',      U'G',
    U'H',    U'I',      U'J',      U'K',      U'L',      U'M',      U'N',      U'O',
    U'P',    U'Q',      U'R',      U'S',      U'T',      U'U',      U'V',      U'W',
    U'X',    U'Y',      U'Z',      U'\u00C4', U'\u00D6', U'\u00D1', U'\u00DC', U'\u00A7',
    U'\u00BF', U'a',      U'b',      U'c',      U'd',      U'e',      U'f',      U'g',
    U'h',    U'i',      U'j',      U'k',      U'l',      U'm',      U'n',      U'o',
    U'p',    U'q',      U'r',      U's',      U't',      U'u',      U'v',      U'w',
    U'x',    U'y',      U'z',      U'\u00E4', U'\u00F6', U'\u00F1', U'\u00FC', U'\u00E0',
};

struct gsm7_ext {
    char32_t cp;
    uint8_t septet;  // sent after the escape septet
};
constexpr gsm7_ext GSM7_EXTENSION[] = {
    {U'\f', 0x0A}, {U'^', 0x14}, {U'{', 0x28},  {U'}', 0x29},     {U'\\', 0x2F},
    {U'[', 0x3C},  {U'~', 0x3D}, {U']', 0x3E},  {U'|', 0x40},     {U'\u20AC', 0x65},
};
// clang-format on

// Strict UTF-8 decoding: overlong forms, surrogates and values past U+10FFFF fail.
bool utf8_decode(const std::string& text, std::vector<char32_t>& out) {
    size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        int extra;
        char32_t cp;
        if (b < 0x80) {
            extra = 0;
            cp = b;
        } else if ((b & 0xE0) == 0xC0) {
            extra = 1;
            cp = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            extra = 2;
            cp = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            extra = 3;
            cp = b & 0x07;
        } else {
            return false;
        }
        if (i + static_cast<size_t>(extra) >= text.size()) return false;
        for (int k = 1; k <= extra; k++) {
            auto c = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        static constexpr char32_t MIN_FOR_LENGTH[] = {0, 0x80, 0x800, 0x10000};
        if (cp < MIN_FOR_LENGTH[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        out.push_back(cp);
        i += static_cast<size_t>(extra) + 1;
    }
    return true;
}

// Septets of one character: one, or the escape and one; empty when not in the alphabet.
std::vector<uint8_t> gsm7_septets(char32_t cp) {
    for (int v = 0; v < 128; v++) {
        if (GSM7_BASIC[v] == cp) return {static_cast<uint8_t>(v)};
    }
    for (const auto& e : GSM7_EXTENSION) {
        if (e.cp == cp) return {GSM7_ESCAPE, e.septet};
    }
    return {};
}

bool gsm7_encode(const std::vector<char32_t>& cps, std::vector<uint8_t>& septets) {
    for (char32_t cp : cps) {
        auto s = gsm7_septets(cp);
        if (s.empty()) return false;
        septets.insert(septets.end(), s.begin(), s.end());
    }
    return true;
}

void utf16_units(const std::vector<char32_t>& cps, std::vector<uint16_t>& units) {
    for (char32_t cp : cps) {
        if (cp >= 0x10000) {
            char32_t v = cp - 0x10000;
            units.push_back(static_cast<uint16_t>(0xD800 + (v >> 10)));
            units.push_back(static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
        } else {
            units.push_back(static_cast<uint16_t>(cp));
        }
    }
}

// Packs septets after `skip_bits` bits of the user data (header and fill bits),
// least significant bit first, into out starting at out's current end.
void pack_septets(const std::vector<uint8_t>& septets, size_t skip_bits, std::vector<uint8_t>& ud) {
    size_t total_bits = skip_bits + septets.size() * 7;
    ud.resize((total_bits + 7) / 8, 0);
    for (size_t i = 0; i < septets.size(); i++) {
        size_t bit = skip_bits + i * 7;
        unsigned v = septets[i] & 0x7Fu;
        ud[bit / 8] = static_cast<uint8_t>(ud[bit / 8] | ((v << (bit % 8)) & 0xFF));
        if (bit % 8 > 1) ud[bit / 8 + 1] = static_cast<uint8_t>(v >> (8 - bit % 8));
    }
}

bool all_digits(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Digits in swapped semi-octets, "F" filling an odd count.
void semi_octets(const std::string& digits, std::vector<uint8_t>& out) {
    for (size_t i = 0; i < digits.size(); i += 2) {
        unsigned lo = static_cast<unsigned>(digits[i] - '0');
        unsigned hi = i + 1 < digits.size() ? static_cast<unsigned>(digits[i + 1] - '0') : 0xFu;
        out.push_back(static_cast<uint8_t>((hi << 4) | lo));
    }
}

// Originating address: length in useful semi-octets, type, value.
bool encode_address(const std::string& addr, address_kind kind, std::vector<uint8_t>& out) {
    if (kind == address_kind::automatic) {
        if (addr.size() > 1 && addr[0] == '+' && all_digits(addr.substr(1))) {
            kind = address_kind::international;
        } else if (all_digits(addr)) {
            kind = address_kind::unknown;
        } else {
            kind = address_kind::alphanumeric;
        }
    }
    if (kind == address_kind::alphanumeric) {
        std::vector<char32_t> cps;
        std::vector<uint8_t> septets;
        if (!utf8_decode(addr, cps) || cps.empty() || cps.size() > SMS_ALPHANUMERIC_MAX ||
            !gsm7_encode(cps, septets) || septets.size() > SMS_ALPHANUMERIC_MAX) {
            return false;
        }
        std::vector<uint8_t> packed;
        pack_septets(septets, 0, packed);
        out.push_back(static_cast<uint8_t>((septets.size() * 7 + 3) / 4));
        out.push_back(TOA_ALPHANUMERIC);
        out.insert(out.end(), packed.begin(), packed.end());
        return true;
    }
    std::string digits = addr;
    if (kind == address_kind::international && !digits.empty() && digits[0] == '+') {
        digits.erase(0, 1);
    }
    if (!all_digits(digits) || digits.size() > SMS_ADDRESS_MAX_DIGITS) return false;
    out.push_back(static_cast<uint8_t>(digits.size()));
    out.push_back(kind == address_kind::international ? TOA_INTERNATIONAL
                  : kind == address_kind::national    ? TOA_NATIONAL
                                                      : TOA_UNKNOWN);
    semi_octets(digits, out);
    return true;
}

// Service-centre address: length in octets (type included), type, digits.
bool encode_smsc(const std::string& smsc, std::vector<uint8_t>& out) {
    if (smsc.empty()) {
        out.push_back(0);
        return true;
    }
    bool intl = smsc[0] == '+';
    std::string digits = intl ? smsc.substr(1) : smsc;
    if (!all_digits(digits) || digits.size() > SMS_ADDRESS_MAX_DIGITS) return false;
    out.push_back(static_cast<uint8_t>(1 + (digits.size() + 1) / 2));
    out.push_back(intl ? TOA_INTERNATIONAL : TOA_UNKNOWN);
    semi_octets(digits, out);
    return true;
}

uint8_t bcd_swapped(int value) {
    return static_cast<uint8_t>(((value % 10) << 4) | (value / 10 % 10));
}

bool encode_time(const sms_time& t, std::vector<uint8_t>& out) {
    if (t.year < 1990 || t.year > 2099 || t.month < 0 || t.month > 12 || t.day < 0 || t.day > 31 ||
        t.hour < 0 || t.hour > 23 || t.minute < 0 || t.minute > 59 || t.second < 0 ||
        t.second > 59 || t.zone_quarters < -MAX_ZONE_QUARTERS ||
        t.zone_quarters > MAX_ZONE_QUARTERS) {
        return false;
    }
    for (int v : {t.year % 100, t.month, t.day, t.hour, t.minute, t.second}) {
        out.push_back(bcd_swapped(v));
    }
    int q = t.zone_quarters < 0 ? -t.zone_quarters : t.zone_quarters;
    uint8_t zone = bcd_swapped(q);
    if (t.zone_quarters < 0) zone |= 0x08;  // sign bit sits in the tens digit's nibble
    out.push_back(zone);
    return true;
}

std::vector<uint8_t> concat_header(const sms_concat& c) {
    if (c.ref16) {
        return {6,
                IEI_CONCAT16,
                4,
                static_cast<uint8_t>(c.ref >> 8),
                static_cast<uint8_t>(c.ref & 0xFF),
                static_cast<uint8_t>(c.total),
                static_cast<uint8_t>(c.part)};
    }
    return {5,
            IEI_CONCAT8,
            3,
            static_cast<uint8_t>(c.ref),
            static_cast<uint8_t>(c.total),
            static_cast<uint8_t>(c.part)};
}

std::string to_hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

// Per-character cost in the alphabet's units (septets, UTF-16 units, bytes).
bool char_costs(const std::string& text, sms_alphabet alphabet, std::vector<std::string>& chars,
                std::vector<int>& costs) {
    if (alphabet == sms_alphabet::data8) {
        for (char c : text) {
            chars.emplace_back(1, c);
            costs.push_back(1);
        }
        return true;
    }
    std::vector<char32_t> cps;
    if (!utf8_decode(text, cps)) return false;
    size_t pos = 0;
    for (char32_t cp : cps) {
        size_t len = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
        chars.push_back(text.substr(pos, len));
        pos += len;
        if (alphabet == sms_alphabet::gsm7) {
            auto s = gsm7_septets(cp);
            if (s.empty()) return false;
            costs.push_back(static_cast<int>(s.size()));
        } else {
            costs.push_back(cp >= 0x10000 ? 2 : 1);
        }
    }
    return true;
}

}  // namespace

bool gsm7_encodable(const std::string& text) {
    std::vector<char32_t> cps;
    std::vector<uint8_t> septets;
    return utf8_decode(text, cps) && gsm7_encode(cps, septets);
}

std::optional<std::string> build_deliver_pdu(const sms_deliver& msg) {
    std::vector<uint8_t> pdu;
    if (!encode_smsc(msg.smsc, pdu)) return std::nullopt;

    std::vector<uint8_t> header;
    if (msg.concat.total > 0) {
        const sms_concat& c = msg.concat;
        int ref_max = c.ref16 ? 0xFFFF : 0xFF;
        if (c.total > 255 || c.part < 1 || c.part > 255 || c.ref < 0 || c.ref > ref_max) {
            return std::nullopt;
        }
        header = concat_header(c);
    }

    pdu.push_back(
        static_cast<uint8_t>(FIRST_OCTET_DELIVER | (header.empty() ? 0 : FIRST_OCTET_UDHI)));
    if (!encode_address(msg.sender, msg.sender_kind, pdu)) return std::nullopt;
    pdu.push_back(static_cast<uint8_t>(msg.pid));

    int dcs = msg.dcs_extra & ~DCS_ALPHABET_BITS & 0xFF;
    std::vector<uint8_t> ud(header);
    int udl = 0;
    switch (msg.alphabet) {
        case sms_alphabet::gsm7: {
            std::vector<char32_t> cps;
            std::vector<uint8_t> septets;
            if (!utf8_decode(msg.text, cps) || !gsm7_encode(cps, septets)) return std::nullopt;
            // The header and its fill bits take whole septets, so the text
            // starts on a septet boundary.
            size_t header_septets = (header.size() * 8 + 6) / 7;
            udl = static_cast<int>(header_septets + septets.size());
            if (udl > SMS_MAX_SEPTETS) return std::nullopt;
            pack_septets(septets, header_septets * 7, ud);
            dcs |= DCS_GSM7;
            break;
        }
        case sms_alphabet::ucs2: {
            std::vector<char32_t> cps;
            if (!utf8_decode(msg.text, cps)) return std::nullopt;
            std::vector<uint16_t> units;
            utf16_units(cps, units);
            for (uint16_t u : units) {
                ud.push_back(static_cast<uint8_t>(u >> 8));
                ud.push_back(static_cast<uint8_t>(u & 0xFF));
            }
            udl = static_cast<int>(ud.size());
            dcs |= DCS_UCS2;
            break;
        }
        case sms_alphabet::data8:
            ud.insert(ud.end(), msg.text.begin(), msg.text.end());
            udl = static_cast<int>(ud.size());
            dcs |= DCS_DATA8;
            break;
    }
    if (ud.size() > SMS_MAX_OCTETS) return std::nullopt;

    pdu.push_back(static_cast<uint8_t>(dcs));
    if (!encode_time(msg.time, pdu)) return std::nullopt;
    pdu.push_back(static_cast<uint8_t>(udl));
    pdu.insert(pdu.end(), ud.begin(), ud.end());
    return to_hex(pdu);
}

std::optional<std::vector<std::string>> split_text(const std::string& text, sms_alphabet alphabet,
                                                   bool ref16) {
    std::vector<std::string> chars;
    std::vector<int> costs;
    if (!char_costs(text, alphabet, chars, costs)) return std::nullopt;

    int single = alphabet == sms_alphabet::gsm7   ? SMS_MAX_SEPTETS
                 : alphabet == sms_alphabet::ucs2 ? SMS_MAX_OCTETS / 2
                                                  : SMS_MAX_OCTETS;
    int total = 0;
    for (int c : costs) total += c;
    if (total <= single) return std::vector<std::string>{text};

    int header_octets = ref16 ? 7 : 6;
    int per_part = alphabet == sms_alphabet::gsm7   ? SMS_MAX_SEPTETS - (header_octets * 8 + 6) / 7
                   : alphabet == sms_alphabet::ucs2 ? (SMS_MAX_OCTETS - header_octets) / 2
                                                    : SMS_MAX_OCTETS - header_octets;
    std::vector<std::string> parts(1);
    int used = 0;
    for (size_t i = 0; i < chars.size(); i++) {
        if (used + costs[i] > per_part) {
            parts.emplace_back();
            used = 0;
        }
        parts.back() += chars[i];
        used += costs[i];
    }
    return parts;
}

std::optional<std::vector<std::string>> build_deliver_parts(const sms_deliver& msg) {
    auto texts = split_text(msg.text, msg.alphabet, msg.concat.ref16);
    if (!texts || texts->size() > 255) return std::nullopt;
    std::vector<std::string> out;
    sms_deliver part = msg;
    part.concat.total = texts->size() > 1 ? static_cast<int>(texts->size()) : 0;
    for (size_t i = 0; i < texts->size(); i++) {
        part.text = (*texts)[i];
        part.concat.part = static_cast<int>(i + 1);
        auto pdu = build_deliver_pdu(part);
        if (!pdu) return std::nullopt;
        out.push_back(std::move(*pdu));
    }
    return out;
}

int tpdu_length(const std::string& pdu_hex) {
    if (pdu_hex.size() < 2 || pdu_hex.size() % 2 != 0) return -1;
    for (char c : pdu_hex) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return -1;
    }
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    int sca = nibble(pdu_hex[0]) * 16 + nibble(pdu_hex[1]);
    int octets = static_cast<int>(pdu_hex.size() / 2);
    int len = octets - 1 - sca;
    return len < 0 ? -1 : len;
}
