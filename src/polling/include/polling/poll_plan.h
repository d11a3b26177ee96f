// What a polling run is asked to do, in its own terms: the devices, the services of a round,
// the schedule and its end. Front ends fill it from whatever they read (a command line, a
// window's controls).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/request.h"

namespace qvt::poll {

// One device of a run: the port it hangs on and its identifier pair.
struct DeviceSpec {
    std::string port;
    std::uint8_t sku = 1;
    std::uint8_t adr = 1;
    std::string pair() const { return std::to_string(sku) + ":" + std::to_string(adr); }
};

// Identifier bytes from `first` to `last`, both included.
struct ByteRange {
    std::uint8_t first = 0;
    std::uint8_t last = 255;
    std::size_t size() const { return static_cast<std::size_t>(last - first) + 1; }
};

struct PollPlan {
    // The port a single run polls; its devices are those of `devices` on it (none: one
    // device at the pair of `fields`).
    std::string port;
    std::vector<DeviceSpec> devices;
    std::vector<std::uint8_t> services;  // one round: one cycle of each, in this order
    FieldTexts fields;                   // the other fields of each request
    std::chrono::milliseconds interval{1000};
    std::optional<std::uint64_t> count;                 // rounds
    std::optional<std::chrono::milliseconds> duration;  // no round starts after it
    bool reconnect = false;                             // reopen a port that failed
};

// The ports of the devices, each once, in the order they were first named.
std::vector<std::string> ports_of(const std::vector<DeviceSpec>& devices);

}  // namespace qvt::poll
