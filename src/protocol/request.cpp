#include "protocol/request.h"

#include <array>
#include <cstddef>
#include <cstdio>

#include "protocol/service_table.h"

namespace qvt {

namespace {

// Only the blank and the tab count as white space around a number. Every other kind
// (CR, LF, VT, FF, NBSP and the other Unicode spaces) makes the text not a number: such a
// character is invisible or nearly so in an entry field, usually arrives by pasting, and
// a frame built from a text the operator cannot read back is worse than a clear refusal.
bool is_blank(char ch) {
    return ch == ' ' || ch == '\t';
}

// ASCII digits only: std::isdigit depends on the locale, and the digits of other scripts
// and the digit-group underscore ("1_000") are refused like any other character.
bool is_digit(char ch) {
    return ch >= '0' && ch <= '9';
}

// The typed text as it stands, except that characters which could break the message
// line or hide in it are written as escapes: C0 controls and DEL as \t, \n, \r or \xNN,
// and the Unicode line breaks NEL, LS and PS as \u0085, \u2028, \u2029. The result is
// always one line.
std::string quote_typed_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto ch = static_cast<unsigned char>(text[i]);
        if (ch == '\t') {
            out += "\\t";
        } else if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\r') {
            out += "\\r";
        } else if (ch < 0x20 || ch == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(ch));
            out += buf;
        } else if (ch == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x85) {
            out += "\\u0085";
            ++i;
        } else if (ch == 0xE2 && i + 2 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                    static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out;
}

std::string not_a_number_text(Field field, std::string_view text) {
    std::string msg(field_name(field));
    msg += ": «";
    msg += quote_typed_text(text);
    msg += "» не является целым десятичным числом";
    return msg;
}

std::string out_of_range_text(Field field, const std::string& decimal) {
    std::string msg(field_name(field));
    msg += ": значение ";
    msg += decimal;
    msg += " вне диапазона 0..255";
    return msg;
}

const std::string& text_of(const FieldTexts& texts, Field field) {
    switch (field) {
        case Field::sku:
            return texts.sku;
        case Field::adr:
            return texts.adr;
        case Field::spc:
            return texts.spc;
        case Field::apc:
            return texts.apc;
        case Field::c:
            return texts.c;
        case Field::w:
            return texts.w;
    }
    return texts.sku;  // not reached: every Field is listed above
}

// Converts the texts of `fields` in their order; the first that is not a number ends the
// build. Only when all are numbers is the range checked, so a text that is not a number
// is reported even when an earlier text holds a number outside 0..255.
template <std::size_t N>
std::array<std::uint8_t, N> read_bytes(const FieldTexts& texts,
                                       const std::array<Field, N>& fields) {
    std::array<FieldNumber, N> numbers;
    for (std::size_t i = 0; i < N; ++i) {
        const std::string& text = text_of(texts, fields[i]);
        std::optional<FieldNumber> number = parse_field_number(text);
        if (!number) throw BuildError(not_a_number_text(fields[i], text));
        numbers[i] = std::move(*number);
    }
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N; ++i) {
        if (!numbers[i].is_byte) throw BuildError(out_of_range_text(fields[i], numbers[i].decimal));
        bytes[i] = numbers[i].byte;
    }
    return bytes;
}

Frame with_checksum(Frame frame) {
    frame.push_back(calculate_checksum(frame));
    return frame;
}

}  // namespace

std::string_view field_name(Field field) {
    switch (field) {
        case Field::sku:
            return "Sku";
        case Field::adr:
            return "Adr";
        case Field::spc:
            return "SPC";
        case Field::apc:
            return "APC";
        case Field::c:
            return "C";
        case Field::w:
            return "W";
    }
    return "?";
}

std::optional<FieldNumber> parse_field_number(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && is_blank(text[begin])) ++begin;
    while (end > begin && is_blank(text[end - 1])) --end;
    std::string_view body = text.substr(begin, end - begin);

    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (body.empty()) return std::nullopt;
    for (char ch : body) {
        if (!is_digit(ch)) return std::nullopt;
    }

    // Any run of digits is a number, however long: it is kept as text and only a value
    // of at most three digits is ever turned into an integer.
    const std::size_t first = body.find_first_not_of('0');
    const std::string_view digits = first == std::string_view::npos ? "0" : body.substr(first);
    if (digits == "0") negative = false;  // minus zero is zero

    FieldNumber number;
    number.decimal.reserve(digits.size() + 1);
    if (negative) number.decimal.push_back('-');
    number.decimal.append(digits);
    if (!negative && digits.size() <= 3) {
        unsigned value = 0;
        for (char ch : digits) value = value * 10 + static_cast<unsigned>(ch - '0');
        if (value <= 255) {
            number.is_byte = true;
            number.byte = static_cast<std::uint8_t>(value);
        }
    }
    return number;
}

std::uint8_t calculate_checksum(std::span<const std::uint8_t> data) {
    unsigned sum = 0;
    for (std::uint8_t b : data) sum += b;
    return static_cast<std::uint8_t>(sum & 0xFF);
}

Frame build_service0_request(const FieldTexts& texts) {
    const auto b = read_bytes(texts, std::array{Field::spc, Field::apc});
    return with_checksum({0, 0, b[0], b[1], 0});
}

Frame build_general_request(std::uint8_t service_num, const FieldTexts& texts) {
    const auto b = read_bytes(texts, std::array{Field::sku, Field::adr, Field::spc, Field::apc});
    return with_checksum({b[0], b[1], b[2], b[3], service_num});
}

Frame build_service252_request(const FieldTexts& texts) {
    const auto b = read_bytes(
        texts, std::array{Field::sku, Field::adr, Field::spc, Field::apc, Field::c, Field::w});
    return with_checksum({b[0], b[1], b[2], b[3], 252, b[4], b[5]});
}

Frame build_request(std::uint8_t service_num, const FieldTexts& texts) {
    switch (request_shape_for(service_num)) {
        case RequestShape::service0:
            return build_service0_request(texts);
        case RequestShape::service252:
            return build_service252_request(texts);
        case RequestShape::general:
            break;
    }
    return build_general_request(service_num, texts);
}

}  // namespace qvt
