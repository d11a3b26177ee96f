// Byte sequences written as the raw data area shows them: "01 01 01 01 64 68".
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qvt::test {

inline std::vector<std::uint8_t> from_hex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    std::istringstream in{std::string(text)};
    unsigned value = 0;
    while (in >> std::hex >> value) bytes.push_back(static_cast<std::uint8_t>(value));
    return bytes;
}

// The same, where "cs" stands for the checksum of the bytes since the last "cs" or "|" (or
// the start), and "|" only marks where a frame begins: "AA | 01 02 03 04 02 cs" is noise,
// then a whole reply of service 2.
inline std::vector<std::uint8_t> frames_hex(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    std::istringstream in{std::string(text)};
    std::string token;
    unsigned sum = 0;
    while (in >> token) {
        if (token == "|") {
            sum = 0;
        } else if (token == "cs") {
            bytes.push_back(static_cast<std::uint8_t>(sum));
            sum = 0;
        } else {
            const auto value = static_cast<std::uint8_t>(std::stoul(token, nullptr, 16));
            bytes.push_back(value);
            sum = (sum + value) & 0xFF;
        }
    }
    return bytes;
}

}  // namespace qvt::test
