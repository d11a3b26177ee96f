// Serial ports as sysfs lists them. Only directory entries, links and attribute files are
// read: no device node is opened.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/os_error.h"
#include "serial_link/port_list.h"
#include "serial_link/serial_port.h"

namespace qvt {

namespace {

namespace fs = std::filesystem;

// A tty that a driver registered for hardware has a `device` link to it; the virtual
// consoles, ptmx and the pseudo-terminals have none.
bool has_device(const fs::path& tty) {
    std::error_code error;
    return fs::is_symlink(fs::symlink_status(tty / "device", error));
}

// Serial-core ports publish the UART type the driver found; 0 (PORT_UNKNOWN) means no
// UART answered at that address. Ports of other drivers (USB adapters, modems) have no
// such file and are present whenever they are listed.
bool is_empty_uart_slot(const fs::path& tty) {
    std::ifstream type(tty / "type");
    if (!type) return false;
    long value = -1;
    return static_cast<bool>(type >> value) && value == 0;
}

// The kernel writes a '/' in a device name as '!' in sysfs (tty!foo is /dev/tty/foo).
std::string device_path(std::string name) {
    std::replace(name.begin(), name.end(), '!', '/');
    return "/dev/" + name;
}

}  // namespace

std::vector<std::string> list_serial_ports(const fs::path& sysfs_root) {
    const fs::path class_dir = sysfs_root / "class" / "tty";
    std::error_code error;
    fs::directory_iterator entries(class_dir, error);
    if (error) throw PortError(error, class_dir.string() + ": " + errno_text(error.value()));

    std::vector<std::string> ports;
    for (const fs::directory_entry& entry : entries) {
        const fs::path tty = entry.path();
        if (!has_device(tty) || is_empty_uart_slot(tty)) continue;
        ports.push_back(device_path(tty.filename().string()));
    }
    // The directory's own order is whatever the file system gives; a sorted list is the
    // same on every call.
    std::sort(ports.begin(), ports.end());
    return ports;
}

std::vector<std::string> list_serial_ports() {
    return list_serial_ports("/sys");
}

}  // namespace qvt
