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

#include "cli/strict_values.h"
#include "meter_bank.h"
#include "protocol/request.h"

namespace qvt::sim {

using Micros = std::chrono::microseconds;
using Millis = std::chrono::milliseconds;

struct SimOptions {
    std::uint8_t sku = 1;
    std::uint8_t adr = 1;
    std::uint64_t seed = 1;
    Millis delay{10};              // from the end of a request to the start of its reply
    bool pace = false;             // request and reply at the line's speed, not at once
    Millis latency{0};             // an adapter's latency timer on the way to the PC
    bool no_reply = false;         // hears everything, answers nothing
    bool bad_checksum = false;     // last byte of every reply one more than it should be
    std::size_t noise = 0;         // random bytes on the line just before each reply
    bool short_reply = false;      // each reply without its last payload byte
    bool no_checksum = false;      // each reply without its checksum byte
    std::optional<Millis> repeat;  // each reply sent again, this long after it ended
    std::optional<Millis> split;   // reply in two halves with this gap between them
    bool late = false;             // reply no earlier than kLateDelay
    double faults = 0.0;           // probability of a random fault per reply
    bool verbose = false;
    bool help = false;
    bool version = false;
    std::string link;  // symlink to the pseudo-terminal, when not empty
    // Not an option: the line's speed, as the tool has set the terminal.
    int baud = 4800;
    std::vector<MeterAddress> meters;  // --meters: several meters on the line instead of one
    std::vector<MeterAddress> twins;   // --collide: a second meter at each of these pairs
    bool series = false;               // --series: one true flow through every meter
    std::string flow_file;             // --flow-file: the line's flow, followed (implies series)
    std::vector<MeterError> errors;    // --error, once for each meter: its error curve
};

// A command line that cannot be used; what() says why.
using UsageError = cli::UsageError;

// Reads the arguments after the program name. Options take their value as the next argument
// or after '=' (--sku 3, --sku=3). Throws UsageError.
SimOptions parse_options(std::span<const std::string_view> args);

std::string_view usage_text();

// Every meter on the line, in the order their values are dealt: the meters (or the one of
// --sku and --adr), then the twins of --collide, each answering at a pair already taken.
std::vector<MeterAddress> meters_on_line(const SimOptions& options);

// How the meters of the line see their flow: the seed, series or not, the error curves.
LineSettings line_settings(const SimOptions& options);

// Past the tool's 100 ms reply window, with room to spare.
inline constexpr Millis kLateDelay{250};
// The gap of a randomly split reply: its second half arrives after the window.
inline constexpr Millis kFaultSplitGap{250};
// A randomly repeated reply comes again 0 to this long after it ended: within the reply
// window of its own request, or in the next request's.
inline constexpr Millis kFaultRepeatGapMax{150};

// Time of `bytes` bytes on the line, 10 bits a byte (start, 8 data, stop).
constexpr Micros line_time(std::size_t bytes, int baud = 4800) {
    return Micros{static_cast<Micros::rep>(bytes) * 10'000'000 / (baud > 0 ? baud : 4800)};
}

// The faults a reply can get at random. Collision: a second meter at the same pair answers
// too (the device makes that reply; the line carries the AND of both).
enum class Fault {
    none,
    no_reply,
    late,
    split,
    garbage,
    short_reply,
    no_checksum,
    bad_checksum,
    repeat,
    collision,
};

std::string_view fault_name(Fault fault);

// Decides the random faults of --faults P: each reply, with probability P, gets one of the
// faults, equally likely. Garbage is 1 to 3 random bytes sent just before the reply; a
// repeat comes 0 to kFaultRepeatGapMax after it. The noise of --noise has a stream of its
// own, so turning it on changes neither the faults nor their bytes.
class FaultDice {
  public:
    explicit FaultDice(std::uint64_t seed);
    Fault roll(double probability);
    std::vector<std::uint8_t> garbage();
    Millis repeat_gap();
    std::vector<std::uint8_t> noise(std::size_t count);

  private:
    std::mt19937_64 rng_;
    std::mt19937_64 noise_rng_;
};

// The bytes a meter with these faults sends for `reply`, before the line adds anything.
// A short reply lacks its last payload byte, and its checksum is summed over what is sent,
// as from a meter that miscounts its reply's length: the checksum alone does not show it (a
// reply with no payload, the header alone, is sent whole). Without checksum the reply ends
// with its payload; a spoilt checksum is one more than it should be (the last byte sent,
// when there is no checksum).
Frame shape_reply(Frame reply, const SimOptions& options, Fault fault);

// One write to the line: the bytes, and when, counted from the moment the request was read.
// `copy` marks the write that starts the second copy of a repeated reply.
struct Transmission {
    Micros at;
    std::vector<std::uint8_t> bytes;
    bool copy = false;
};

// The writes that put `reply` on the line under the options and this reply's fault, in
// order of time; none when the device stays silent. `noise` goes on the line just before
// the reply (--noise, and the garbage of Fault::garbage). A repeat (--repeat, or
// Fault::repeat, which takes --repeat or else kFaultRepeatGapMax) sends the reply again,
// without the noise, that long after its last byte: with `pace` at the line's speed, so the
// copy holds the line as long as the reply did. With `pace`, the request of `request_bytes`
// bytes is on the line for its own line time before the device hears it and starts
// counting its delay: the tool's write returns as soon as the bytes are handed to the
// driver, long before they have reached the device.
std::vector<Transmission> plan_transmissions(Frame reply, const SimOptions& options, Fault fault,
                                             std::span<const std::uint8_t> noise = {},
                                             std::size_t request_bytes = 0);

// What an adapter with a latency timer of `latency` makes of `plan`: it hands the bytes it
// has received on to the PC only when its timer runs out, every `latency`, so they arrive
// in batches, each at the first tick after its bytes have come off the line. The ticks are
// placed as badly as they can be for the reply: one falls just before its last byte ends,
// which then waits a whole `latency`, as the adapter's worst case has it.
std::vector<Transmission> through_latency_timer(std::vector<Transmission> plan, Millis latency);

}  // namespace qvt::sim
