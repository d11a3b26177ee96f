#include "session/raw_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qvt {
namespace {

TEST(RawLine, PrefixBlankThenUpperCaseHexPairs) {
    struct Case {
        const char* prefix;
        std::vector<std::uint8_t> data;
        const char* line;
    };
    const Case cases[] = {
        // The default request of service 100.
        {"PC -> ZV:", {0x01, 0x01, 0x01, 0x01, 0x64, 0x68}, "PC -> ZV: 01 01 01 01 64 68"},
        // Leading zeros and upper-case digits at both ends of the byte range.
        {"ZV -> PC:", {0x00, 0x0A, 0xFF}, "ZV -> PC: 00 0A FF"},
        {"ZV -> PC:", {0xAB}, "ZV -> PC: AB"},
        // Nothing read: the prefix and one blank.
        {"ZV -> PC:", {}, "ZV -> PC: "},
    };
    for (const Case& c : cases) EXPECT_EQ(format_raw_line(c.prefix, c.data), c.line);
}

}  // namespace
}  // namespace qvt
