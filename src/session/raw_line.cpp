/*
 * Turns bytes into the text of a raw line, with no trailing blank after the last pair.
 */
#include "session/raw_line.h"

namespace qvt {

std::string format_hex_bytes(std::span<const std::uint8_t> data) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    // Six bytes need 17 characters and reserve 18.
    text.reserve(data.size() * 3);
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i != 0) text += ' ';
        // High half first: 0x6A gives '6', then 'A'.
        text += digits[data[i] >> 4];
        text += digits[data[i] & 0x0F];
    }
    return text;
}

std::string format_raw_line(std::string_view prefix, std::span<const std::uint8_t> data) {
    std::string line(prefix);
    line += ' ';
    line += format_hex_bytes(data);
    return line;
}

}  // namespace qvt
