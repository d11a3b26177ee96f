// The meters of a verification as the procedure asks them: a meter's flow, its volume
// registers and its software version, each answer with when it was taken. The stand's
// implementation runs the polling engine's request cycle on each port; tests give a line of
// their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "polling/poller.h"
#include "verification/reason.h"

namespace qvt::verify {

// A meter on the line: its port and its pair.
struct MeterAddress {
    std::string port;
    std::uint8_t sku = 0;
    std::uint8_t adr = 0;
};

// "PORT@SKU:ADR", as the command line and the messages write a meter.
std::string address_text(const MeterAddress& address);

// What one request to a meter gave: its value, or why there is none. The time the meter took
// the value lies between `sent_s` (the request went out) and `answered_s` (its reply began to
// arrive), both in seconds on the line's monotonic clock.
template <class T>
struct Answer {
    std::optional<T> value;
    Reason failure;  // when there is no value: an exchange (its outcome) or no_value
    double sent_s = 0;
    double answered_s = 0;
    explicit operator bool() const { return value.has_value(); }
};

// Service 101's registers in litres (0.01 L steps).
struct Registers {
    double positive_l = 0;
    double total_l = 0;  // positive less negative
};

class BenchLine {
  public:
    virtual ~BenchLine() = default;
    // Service 100: the flow in l/h, negative for a reverse flow.
    virtual Answer<double> flow(const MeterAddress& meter) = 0;
    // Service 101.
    virtual Answer<Registers> registers(const MeterAddress& meter) = 0;
    // Service 1: the software version as the window shows it ("217.00.3.14").
    virtual Answer<std::string> version(const MeterAddress& meter) = 0;
};

// A port of the stand's line, opened by the caller.
struct PortLink {
    std::string port;
    std::unique_ptr<poll::PollLink> link;
};

// The stand's line: one MeterLine of the polling engine for each port, at `timing`, on
// `clock` (which the line keeps a reference to). Each finished cycle is also given to
// `on_cycle` when set (a log). A port that fails stays failed: its meters answer with that
// port error from then on.
std::unique_ptr<BenchLine> polled_bench_line(
    std::vector<PortLink> ports, const poll::PollClock& clock, poll::CycleTiming timing,
    std::function<void(const poll::CycleRecord&)> on_cycle = {});

}  // namespace qvt::verify
