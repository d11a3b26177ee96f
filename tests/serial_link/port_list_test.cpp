// Port enumeration against a tree shaped like sysfs: the links and attribute files that the
// kernel publishes for on-board UARTs, empty UART slots, USB adapters and virtual terminals.
#include "serial_link/port_list.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "serial_link/serial_port.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

class FakeSysfs : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/qvt-sysfs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "class" / "tty");
    }
    void TearDown() override { fs::remove_all(root_); }

    // /sys/devices/<device_dir>/tty/<name> with its `device` link up to <device_dir>, and
    // /sys/class/tty/<name> linking to it, as the kernel lays them out. `type` is written
    // when given (serial-core ports).
    void add_port(const std::string& device_dir, const std::string& name,
                  const char* type = nullptr) {
        const fs::path tty = root_ / "devices" / device_dir / "tty" / name;
        fs::create_directories(tty);
        fs::create_directory_symlink("../..", tty / "device");
        if (type != nullptr) std::ofstream(tty / "type") << type << '\n';
        fs::create_directory_symlink(fs::path("../..") / "devices" / device_dir / "tty" / name,
                                     root_ / "class" / "tty" / name);
    }

    // A terminal with no hardware behind it: no `device` link.
    void add_virtual(const std::string& name) {
        const fs::path tty = root_ / "devices" / "virtual" / "tty" / name;
        fs::create_directories(tty);
        std::ofstream(tty / "dev") << "4:0\n";
        fs::create_directory_symlink(fs::path("../..") / "devices" / "virtual" / "tty" / name,
                                     root_ / "class" / "tty" / name);
    }

    fs::path root_;
};

TEST_F(FakeSysfs, ListsPresentPortsAndLeavesOutEmptySlotsAndVirtualTerminals) {
    add_port("pnp0/00:04", "ttyS0", "4");           // 16550A on the board
    add_port("platform/serial8250", "ttyS1", "0");  // slot, no UART
    add_port("platform/serial8250", "ttyS2", "0");
    add_port("pci0000:00/0000:00:16.3", "ttyS4", "4");  // PCI card
    add_port("pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0", "ttyUSB0");
    add_port("pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0", "ttyACM0");
    add_port("platform/fe201000.serial", "ttyAMA0", "1");  // filtered out later
    add_virtual("tty0");
    add_virtual("console");
    add_virtual("ptmx");

    EXPECT_EQ(list_serial_ports(root_),
              (Names{"/dev/ttyACM0", "/dev/ttyAMA0", "/dev/ttyS0", "/dev/ttyS4", "/dev/ttyUSB0"}));
}

TEST_F(FakeSysfs, NoPortsIsAnEmptyList) {
    add_virtual("tty0");
    add_port("platform/serial8250", "ttyS0", "0");
    EXPECT_EQ(list_serial_ports(root_), Names{});
}

TEST_F(FakeSysfs, ANameWithASlashIsFoundUnderItsDirectory) {
    // The kernel writes '/' in a device name as '!'.
    add_port("platform/card", "ttyX!0");
    EXPECT_EQ(list_serial_ports(root_), Names{"/dev/ttyX/0"});
}

TEST_F(FakeSysfs, AnUnreadableListIsThePortError) {
    fs::remove_all(root_ / "class");
    try {
        list_serial_ports(root_);
        FAIL() << "no PortError";
    } catch (const PortError& e) {
        EXPECT_EQ(std::string(e.what()),
                  (root_ / "class" / "tty").string() + ": No such file or directory");
    }
}

}  // namespace
}  // namespace qvt
