// The raw data line: a direction prefix, one blank, upper-case hex pairs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qvt {

// "PC -> ZV: 01 01 01 01 64 68"; an empty sequence gives the prefix and one blank.
std::string format_raw_line(std::string_view prefix, std::span<const std::uint8_t> data);

}  // namespace qvt
