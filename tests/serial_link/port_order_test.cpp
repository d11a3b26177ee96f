/*
 * Runs filter_and_order_ports on tables of device names, one table for each kind of operating
 * system. A single parameterized test compares the whole returned list with the expected one, so a
 * name wrongly kept, wrongly dropped or out of place fails alike. Nothing touches real devices:
 * the names are plain strings, which lets the rules of every system be tested on any machine. A
 * new rule needs only another row in the table of its system.
 */
#include "serial_link/port_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvt {
namespace {

using Names = std::vector<std::string>;

// An aggregate filled by position, so the order of the fields matters: the two lists have the same
// type, and swapping them would still compile.
struct OrderCase {
    const char* what;
    OsKind os;
    Names enumerated;
    Names expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// OrderCase; a failure then names the case by its description.
void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.what;
}

class PortOrderTest : public ::testing::TestWithParam<OrderCase> {};

TEST_P(PortOrderTest, FiltersAndOrders) {
    const OrderCase& c = GetParam();
    EXPECT_EQ(filter_and_order_ports(c.os, c.enumerated), c.expected);
}

// The sort key is the number after the first three characters, or 0 if that tail is empty or holds
// anything but ASCII digits. COM10 gives 10 and follows COM3; USBCOM4 has the tail COM4 and gives
// 0. Equal keys keep their input order, hence the pairs of cases with COM3 and COM03 swapped. The
// long tails lie on both sides of 18446744073709551615, the largest 64-bit value, so a key held in
// 64 bits would wrap or saturate there.
INSTANTIATE_TEST_SUITE_P(
    Windows, PortOrderTest,
    ::testing::Values(OrderCase{"by number, not text",
                                OsKind::Windows,
                                {"COM1", "COM10", "COM2", "COM3"},
                                {"COM1", "COM2", "COM3", "COM10"}},
                      OrderCase{"leading zeros do not count, equal numbers keep their order",
                                OsKind::Windows,
                                {"COM3", "COM03", "COM1"},
                                {"COM1", "COM3", "COM03"}},
                      OrderCase{"equal numbers keep their order, the other way round",
                                OsKind::Windows,
                                {"COM03", "COM3", "COM1"},
                                {"COM1", "COM03", "COM3"}},
                      OrderCase{"tail not all digits counts as 0",
                                OsKind::Windows,
                                {"COM5", "COM3A"},
                                {"COM3A", "COM5"}},
                      OrderCase{"lower case passes, sorts by its number, keeps its case",
                                OsKind::Windows,
                                {"COM7", "com5", "CoM6"},
                                {"com5", "CoM6", "COM7"}},
                      OrderCase{"exactly three characters counts as 0",
                                OsKind::Windows,
                                {"COM2", "COM", "com0"},
                                {"COM", "com0", "COM2"}},
                      OrderCase{"COM anywhere passes; first three characters never looked at",
                                OsKind::Windows,
                                {"XYZ9COM", "ABC12", "ttyCOM", "USBCOM4", "99912"},
                                {"XYZ9COM", "ttyCOM", "USBCOM4"}},
                      OrderCase{"first three characters skipped even when they are digits",
                                OsKind::Windows,
                                {"COM20", "123COM", "COM2"},
                                {"123COM", "COM2", "COM20"}},
                      OrderCase{"names without COM are dropped",
                                OsKind::Windows,
                                {"LPT1", "/dev/ttyUSB0", "CO M1", "COM4"},
                                {"COM4"}},
                      OrderCase{"signs and spaces in the tail count as 0",
                                OsKind::Windows,
                                {"COM9", "COM-1", "COM+2", "COM 3", "COM3 "},
                                {"COM-1", "COM+2", "COM 3", "COM3 ", "COM9"}},
                      OrderCase{"non-ASCII digits are not digits",
                                OsKind::Windows,
                                {"COM2", "COM\xd9\xa3"},  // U+0663, ARABIC-INDIC DIGIT THREE
                                {"COM\xd9\xa3", "COM2"}},
                      OrderCase{
                          "tails beyond 64 bits order by value without overflow",
                          OsKind::Windows,
                          {"COM100000000000000000000", "COM18446744073709551616",
                           "COM18446744073709551615", "COM0000000000000000000000000000007", "COM8"},
                          {"COM0000000000000000000000000000007", "COM8", "COM18446744073709551615",
                           "COM18446744073709551616", "COM100000000000000000000"}},
                      OrderCase{"nothing enumerated", OsKind::Windows, {}, {}}));

// Names are compared byte by byte with no regard to numbers: /dev/ttyUSB10 precedes /dev/ttyUSB2
// because '1' is below '2'. Bytes count as unsigned: 0xc3 must follow '~' (0x7e), while as a
// signed char it would be negative and come first. /dev/ttySAC0 passes since it begins with
// /dev/ttyS, but /dev/ttyAMA0 matches none of the accepted prefixes.
INSTANTIATE_TEST_SUITE_P(
    Linux, PortOrderTest,
    ::testing::Values(
        OrderCase{"plain character order",
                  OsKind::Linux,
                  {"/dev/ttyUSB10", "/dev/ttyUSB2", "/dev/ttyS0", "/dev/ttyACM0", "/dev/ttyUSB0"},
                  {"/dev/ttyACM0", "/dev/ttyS0", "/dev/ttyUSB0", "/dev/ttyUSB10", "/dev/ttyUSB2"}},
        OrderCase{"ttyS10 before ttyS2; a prefix of a longer name comes first",
                  OsKind::Linux,
                  {"/dev/ttyS2", "/dev/ttyS10", "/dev/ttyS1", "/dev/ttyS"},
                  {"/dev/ttyS", "/dev/ttyS1", "/dev/ttyS10", "/dev/ttyS2"}},
        OrderCase{"other devices are dropped; ttyS admits ttySAC0",
                  OsKind::Linux,
                  {"/dev/ttyAMA0", "/dev/rfcomm0", "/dev/ttySAC0", "/dev/ttyUSB0", "/dev/pts/3"},
                  {"/dev/ttySAC0", "/dev/ttyUSB0"}},
        OrderCase{"the prefix test is case-sensitive and anchored",
                  OsKind::Linux,
                  {"/dev/ttyusb0", "/DEV/TTYUSB0", "/dev/TTYS0", "x/dev/ttyS0", " /dev/ttyS0",
                   "/dev/ttyACM1"},
                  {"/dev/ttyACM1"}},
        OrderCase{"bytes from 0x80 up sort after ASCII",
                  OsKind::Linux,
                  {"/dev/ttyUSB\xc3\xa9", "/dev/ttyUSB~", "/dev/ttyUSB0"},
                  {"/dev/ttyUSB0", "/dev/ttyUSB~", "/dev/ttyUSB\xc3\xa9"}},
        OrderCase{"nothing passes", OsKind::Linux, {"/dev/null", "COM1"}, {}}));

// Neither filter nor sort applies here: the empty name stays, and COM10 remains ahead of COM2 as
// enumerated.
INSTANTIATE_TEST_SUITE_P(
    Other, PortOrderTest,
    ::testing::Values(OrderCase{"every name, in enumeration order",
                                OsKind::Other,
                                {"/dev/cu.usbserial", "COM10", "COM2", "", "/dev/ttyS0"},
                                {"/dev/cu.usbserial", "COM10", "COM2", "", "/dev/ttyS0"}},
                      OrderCase{"nothing enumerated", OsKind::Other, {}, {}}));

}  // namespace
}  // namespace qvt
