// The COM ports as the Win32 enumeration lists them. Under wine, with-mapped-ports.sh maps
// a few ports in a prefix of their own, the way wine's users map serial ports, and names
// them in QVT_TEST_MAPPED_PORTS (e.g. "COM10,COM2,COM5"); on a plain Windows machine only
// the check that needs no particular port runs.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "serial_link/port_list.h"
#include "serial_link/port_order.h"

namespace qvt {
namespace {

using Names = std::vector<std::string>;

std::string env(const char* name) {
    char value[1024] = {};
    const DWORD n = ::GetEnvironmentVariableA(name, value, sizeof value);
    return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

Names split(const std::string& list) {
    Names names;
    std::istringstream in(list);
    for (std::string name; std::getline(in, name, ',');) names.push_back(name);
    return names;
}

TEST(WindowsPortList, ListsTheMappedPortsAndTheSelectorOrdersThemByNumber) {
    const Names mapped = split(env("QVT_TEST_MAPPED_PORTS"));
    if (mapped.empty()) {
        GTEST_SKIP() << "no ports mapped for this run: tests/windows/with-mapped-ports.sh maps "
                        "them under wine (scripts/windows-tests.sh runs it so)";
    }
    const Names listed = list_serial_ports();
    for (const std::string& name : mapped) {
        EXPECT_EQ(std::count(listed.begin(), listed.end(), name), 1) << name;
    }

    // The ports the prefix had already (wine maps the host's UARTs too) stay in the list;
    // among them the mapped ones come in numeric order.
    Names ordered_mapped;
    for (const std::string& name : filter_and_order_ports(OsKind::Windows, listed)) {
        if (std::count(mapped.begin(), mapped.end(), name) != 0) ordered_mapped.push_back(name);
    }
    Names expected = mapped;
    std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
        return std::stoi(a.substr(3)) < std::stoi(b.substr(3));
    });
    EXPECT_EQ(ordered_mapped, expected);
}

TEST(WindowsPortList, EveryNameListedIsADeviceOfTheSystem) {
    for (const std::string& name : list_serial_ports()) {
        wchar_t target[1024] = {};
        const std::wstring wide(name.begin(), name.end());  // COM names are ASCII
        EXPECT_NE(::QueryDosDeviceW(wide.c_str(), target, 1024), 0u) << name;
    }
}

}  // namespace
}  // namespace qvt
