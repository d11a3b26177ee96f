// Which enumerated serial ports the selector lists, and in what order.
#pragma once

#include <string>
#include <vector>

#include "platform/os_identity.h"

namespace qvt {

// Linux: device paths beginning /dev/ttyUSB, /dev/ttyACM or /dev/ttyS, in plain
// character-code order. Windows: names containing "COM" in any case, stably ordered by
// the decimal number after their first three characters (0 when that tail is empty or
// not all digits). Other systems: every name, in enumeration order.
std::vector<std::string> filter_and_order_ports(OsKind os, std::vector<std::string> names);

}  // namespace qvt
