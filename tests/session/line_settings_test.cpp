/*
 * Calls meter_line_settings for Linux, Windows and Other and checks the result field by field:
 * port name, rate and framing come out alike for all three, while the flow-control switches depend
 * on the system.
 */
#include "session/line_settings.h"

#include <gtest/gtest.h>

namespace qvt {
namespace {

TEST(MeterLineSettings, TheMetersLineOnEverySystem) {
    for (OsKind os : {OsKind::Linux, OsKind::Windows, OsKind::Other}) {
        const serial_settings s = meter_line_settings(os, " /dev/ttyUSB0");
        EXPECT_EQ(s.port, " /dev/ttyUSB0");  // unchanged, never trimmed
        EXPECT_EQ(s.baud_rate, 4800);
        EXPECT_EQ(s.data_bits, 8);
        EXPECT_EQ(s.stop_bits, 1);
    }
}

TEST(MeterLineSettings, FlowControlIsSwitchedOffOnLinuxAndNotPassedElsewhere) {
    const serial_settings linux_line = meter_line_settings(OsKind::Linux, "/dev/ttyUSB0");
    // An empty optional does not equal false, so these checks demand a switch that is really set.
    EXPECT_EQ(linux_line.xonxoff, false);
    EXPECT_EQ(linux_line.rtscts, false);
    EXPECT_EQ(linux_line.dsrdtr, false);
    for (OsKind os : {OsKind::Windows, OsKind::Other}) {
        const serial_settings s = meter_line_settings(os, "COM3");
        EXPECT_FALSE(s.xonxoff.has_value());
        EXPECT_FALSE(s.rtscts.has_value());
        EXPECT_FALSE(s.dsrdtr.has_value());
    }
}

}  // namespace
}  // namespace qvt
