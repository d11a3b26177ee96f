// Several meters on one line, as a test stand wires them: each answers only its own pair, and
// a request that several of them answer (service 0 sent to 0, 0) makes their replies collide.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "meter_model.h"
#include "protocol/request.h"

namespace qvt::sim {

struct MeterAddress {
    std::uint8_t sku = 1;
    std::uint8_t adr = 1;
    friend bool operator==(const MeterAddress&, const MeterAddress&) = default;
};

// "SKU:ADR[,SKU:ADR...]", each 0-255, no pair twice. Throws std::invalid_argument with a
// one-line reason.
std::vector<MeterAddress> parse_meter_list(std::string_view text);

// What the line carries when several replies start at the same moment: a low level wins, so
// each byte is the AND of the bytes sent at that position; a longer reply goes on alone.
Frame collide_replies(std::span<const Frame> replies);

// How the meters of a line see their flow.
struct LineSettings {
    std::uint64_t seed = 1;
    // One true flow through every meter (a bench line) instead of a flow of each one's own.
    bool series = false;
    // The line's flow is set from outside (set_line_flow), 0 until then; implies series.
    bool line_flow = false;
    // Error curves, each for the first meter at its pair; the others read true.
    std::vector<MeterError> errors;
};

// The meters of one line. Each gets values of its own: its own seed (seed + its index) and
// its own starting flow and volumes. A pair given twice is two meters at one address: both
// answer, and their replies collide. `first_index` numbers the meters from there on, so a
// second bank of the same pairs has values apart from the first's.
//
// In series the meters share the seed, so they see one flow and one temperature, the water
// of one line; only their registers start apart, and each shows the flow through its error.
class MeterBank {
  public:
    MeterBank(const std::vector<MeterAddress>& meters, std::uint64_t seed, SimTime start,
              std::size_t first_index = 0);
    MeterBank(const std::vector<MeterAddress>& meters, const LineSettings& line, SimTime start,
              std::size_t first_index = 0);

    // What the line carries back after this request: one meter's reply, the collision of
    // several, or nullopt when none of them is addressed.
    std::optional<Frame> handle(std::span<const std::uint8_t> request, SimTime now);

    // How many meters answered the last request.
    std::size_t last_answers() const { return last_answers_; }

    std::size_t size() const { return meters_.size(); }

    // The line's flow from `at` on, through every meter (a bench line's valve).
    void set_line_flow(double flow_lph, SimTime at);

    const std::vector<MeterModel>& meters() const { return meters_; }

  private:
    std::vector<MeterModel> meters_;
    std::size_t last_answers_ = 0;
};

}  // namespace qvt::sim
