// The raw data line: a direction prefix, one blank, upper-case hex pairs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qvt {

// What the PC sent to the meter, and what the meter sent back.
inline constexpr std::string_view sent_prefix = "PC -> ZV:";
inline constexpr std::string_view received_prefix = "ZV -> PC:";

// "01 01 01 01 64 68": two upper-case digits a byte, one blank between; empty for none.
std::string format_hex_bytes(std::span<const std::uint8_t> data);

// "PC -> ZV: 01 01 01 01 64 68"; an empty sequence gives the prefix and one blank.
std::string format_raw_line(std::string_view prefix, std::span<const std::uint8_t> data);

}  // namespace qvt
