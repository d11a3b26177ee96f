// meter-sim's command line, and when each byte of a reply goes out on the line (delays,
// pacing at the line's speed, and the faults that tests of the tool ask for).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "meter_bank.h"
#include "protocol/request.h"

namespace qvt::sim {

using Micros = std::chrono::microseconds;
using Millis = std::chrono::milliseconds;

struct SimOptions {
    std::uint8_t sku = 1;
    std::uint8_t adr = 1;
    std::uint64_t seed = 1;
    Millis delay{10};             // from the end of a request to the start of its reply
    bool pace = false;            // request and reply at the line's speed, not at once
    Millis latency{0};            // an adapter's latency timer on the way to the PC
    bool no_reply = false;        // hears everything, answers nothing
    bool bad_checksum = false;    // last byte of every reply one more than it should be
    std::optional<Millis> split;  // reply in two halves with this gap between them
    bool late = false;            // reply no earlier than kLateDelay
    double faults = 0.0;          // probability of a random fault per reply
    bool verbose = false;
    bool help = false;
    bool version = false;
    std::string link;  // symlink to the pseudo-terminal, when not empty
    // Not an option: the line's speed, as the tool has set the terminal.
    int baud = 4800;
    std::vector<MeterAddress> meters;  // --meters: several meters on the line instead of one
};

// A command line that cannot be used; what() says why.
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads the arguments after the program name. Options take their value as the next argument
// or after '=' (--sku 3, --sku=3). Throws UsageError.
SimOptions parse_options(std::span<const std::string_view> args);

std::string_view usage_text();

// Past the tool's 100 ms reply window, with room to spare.
inline constexpr Millis kLateDelay{250};
// The gap of a randomly split reply: its second half arrives after the window.
inline constexpr Millis kFaultSplitGap{250};

// Time of `bytes` bytes on the line, 10 bits a byte (start, 8 data, stop).
constexpr Micros line_time(std::size_t bytes, int baud = 4800) {
    return Micros{static_cast<Micros::rep>(bytes) * 10'000'000 / (baud > 0 ? baud : 4800)};
}

enum class Fault { none, no_reply, late, split, garbage };

std::string_view fault_name(Fault fault);

// Decides the random faults of --faults P: each reply, with probability P, gets one of
// no reply, late, split or garbage, equally likely. Garbage is 1 to 3 random bytes sent
// just before the reply.
class FaultDice {
  public:
    explicit FaultDice(std::uint64_t seed);
    Fault roll(double probability);
    std::vector<std::uint8_t> garbage();

  private:
    std::mt19937_64 rng_;
};

// One write to the line: the bytes, and when, counted from the moment the request was read.
struct Transmission {
    Micros at;
    std::vector<std::uint8_t> bytes;
};

// The writes that put `reply` on the line under the options and this reply's fault, in
// order of time; none when the device stays silent. `garbage` is used with Fault::garbage.
// With `pace`, the request of `request_bytes` bytes is on the line for its own line time
// before the device hears it and starts counting its delay: the tool's write returns as
// soon as the bytes are handed to the driver, long before they have reached the device.
std::vector<Transmission> plan_transmissions(Frame reply, const SimOptions& options, Fault fault,
                                             std::span<const std::uint8_t> garbage = {},
                                             std::size_t request_bytes = 0);

// What an adapter with a latency timer of `latency` makes of `plan`: it hands the bytes it
// has received on to the PC only when its timer runs out, every `latency`, so they arrive
// in batches, each at the first tick after its bytes have come off the line. The ticks are
// placed as badly as they can be for the reply: one falls just before its last byte ends,
// which then waits a whole `latency`, as the adapter's worst case has it.
std::vector<Transmission> through_latency_timer(std::vector<Transmission> plan, Millis latency);

}  // namespace qvt::sim
