/*
 * Builds one line of text from a prefix and bytes, two hex digits each.
 */
#include "output/raw_line.h"

namespace qvt {

std::string format_raw_line(std::string_view prefix, std::span<const std::uint8_t> data) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string line(prefix);
    line += ' ';
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i != 0) line += ' ';
        // High half first: 0x6F gives '6', then 'F'.
        line += digits[data[i] >> 4];
        line += digits[data[i] & 0x0F];
    }
    return line;
}

}  // namespace qvt
