// The system's serial ports by their device names, found without opening any device:
// opening one would raise its modem lines and could wait on the line, and a port the user
// may not open would be missing from the list.
#pragma once

#include <string>
#include <vector>

#ifndef _WIN32
#include <filesystem>
#endif

namespace qvt {

// Linux: device paths such as /dev/ttyUSB0, from what the kernel publishes in sysfs.
// Windows: port names such as COM3, from the registry's list of serial devices.
// Throws PortError when the system's list cannot be read.
std::vector<std::string> list_serial_ports();

#ifndef _WIN32
// The same from the tree under `sysfs_root` (normally /sys): every entry of class/tty
// that has a device behind it, except serial-core ports whose type is 0 (an empty UART
// slot, the placeholders ttyS0 to ttyS31 that the 8250 driver registers on every PC).
std::vector<std::string> list_serial_ports(const std::filesystem::path& sysfs_root);
#endif

}  // namespace qvt
