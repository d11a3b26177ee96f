#include "serial_link/port_order.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace qvt {

namespace {

constexpr std::array<std::string_view, 3> kLinuxPrefixes = {"/dev/ttyUSB", "/dev/ttyACM",
                                                            "/dev/ttyS"};

bool is_linux_port(std::string_view name) {
    return std::ranges::any_of(kLinuxPrefixes,
                               [&](std::string_view prefix) { return name.starts_with(prefix); });
}

// Byte-wise comparison by character code. std::string's own operator< compares plain
// char, which is signed on x86 and would put bytes of 0x80 and above before ASCII.
bool code_order_less(const std::string& a, const std::string& b) {
    return std::ranges::lexicographical_compare(a, b, [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

char ascii_upper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Upper-casing only ASCII letters is enough: no other character becomes C, O or M in
// upper case, so the test gives the same answer as a full Unicode conversion would.
bool is_windows_port(std::string_view name) {
    std::string upper(name);
    std::ranges::transform(upper, upper.begin(), ascii_upper);
    return upper.find("COM") != std::string::npos;
}

// The sort key of a Windows port name: its decimal number as a digit string without
// leading zeros ("" for 0). Keeping the digits as text means a tail of any length orders
// correctly without overflowing an integer.
std::string port_number_digits(std::string_view name) {
    if (name.size() <= 3) return {};
    std::string_view tail = name.substr(3);
    if (!std::ranges::all_of(tail, [](char c) { return c >= '0' && c <= '9'; })) return {};
    const std::size_t first_significant = tail.find_first_not_of('0');
    if (first_significant == std::string_view::npos) return {};
    return std::string(tail.substr(first_significant));
}

bool number_less(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;  // equal lengths of ASCII digits: text order is numeric order
}

std::vector<std::string> order_windows(std::vector<std::string> names) {
    std::vector<std::pair<std::string, std::string>> keyed;  // (number digits, name)
    keyed.reserve(names.size());
    for (auto& name : names) {
        if (!is_windows_port(name)) continue;
        std::string key = port_number_digits(name);
        keyed.emplace_back(std::move(key), std::move(name));
    }
    std::ranges::stable_sort(keyed, number_less, &std::pair<std::string, std::string>::first);
    std::vector<std::string> ports;
    ports.reserve(keyed.size());
    for (auto& entry : keyed) ports.push_back(std::move(entry.second));
    return ports;
}

std::vector<std::string> order_linux(std::vector<std::string> names) {
    std::vector<std::string> ports;
    for (auto& name : names) {
        if (is_linux_port(name)) ports.push_back(std::move(name));
    }
    std::ranges::sort(ports, code_order_less);
    return ports;
}

}  // namespace

std::vector<std::string> filter_and_order_ports(OsKind os, std::vector<std::string> names) {
    switch (os) {
        case OsKind::Linux:
            return order_linux(std::move(names));
        case OsKind::Windows:
            return order_windows(std::move(names));
        case OsKind::Other:
            break;
    }
    return names;
}

}  // namespace qvt
