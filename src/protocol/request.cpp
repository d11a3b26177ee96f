#include "protocol/request.h"

namespace qvt {

std::uint8_t calculate_checksum(std::span<const std::uint8_t> data) {
    unsigned sum = 0;
    for (std::uint8_t b : data) sum += b;
    return static_cast<std::uint8_t>(sum & 0xFF);
}

}  // namespace qvt
