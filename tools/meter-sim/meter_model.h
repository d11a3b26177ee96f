// The virtual metering device as plain computation: finding requests in a raw byte stream,
// and the device that answers them. No I/O; time comes in only as an argument.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "bench_line.h"
#include "protocol/request.h"

namespace qvt::sim {

// A moment on a monotonic clock, counted from any fixed origin.
using SimTime = std::chrono::milliseconds;

// Request length by the service number at position 4: 8 bytes for service 252, else 6.
std::size_t request_length(std::uint8_t service_num);

// Cuts request frames out of a byte stream that carries no framing of its own.
// A candidate starts at the first buffered byte; its length follows from position 4, and it is
// a frame when its last byte is the checksum of the bytes before it. Otherwise the first byte is
// discarded and the search starts again one byte later. Bytes of a request that arrive in
// several reads wait in the buffer until the frame is complete.
class RequestSplitter {
  public:
    // Appends the bytes and returns every frame completed by them, in order.
    std::vector<Frame> feed(std::span<const std::uint8_t> bytes);

    // Bytes waiting for the rest of a candidate.
    std::size_t pending() const { return buffer_.size(); }

    // The bytes discarded while resynchronising since the last call.
    std::vector<std::uint8_t> take_discarded();

  private:
    std::vector<std::uint8_t> buffer_;
    std::vector<std::uint8_t> discarded_;
};

// What the device is and how its values live. The defaults give a plausible device.
struct MeterConfig {
    std::uint8_t sku = 1;
    std::uint8_t adr = 1;
    std::uint64_t seed = 1;

    // Service 1: the byte at position 5, then the six values (the version is the first five).
    std::uint8_t hardware_byte = 9;
    std::array<std::uint8_t, 6> software = {2, 1, 7, 3, 14, 0};

    // CW2 at power-up; bit 5 set means the universal address is active.
    std::uint8_t cw2 = 0x20;

    // The true flow in l/h, signed: negative is the reverse direction.
    double initial_flow_lph = 1234.5;
    // The true flow is set from outside (set_line_flow: a bench line's valve) instead of
    // wandering on its own.
    bool line_flow = false;
    // The meter's error: it shows the true flow × (1 + e / 100), and its volumes count that.
    ErrorCurve error;
    // Random step of the flow (and of its target) per 100 ms step; 0 holds the flow steady.
    double flow_noise_lph = 2.0;
    // Mean number of reversals of the flow direction per hour of operation; 0 never reverses.
    double reversals_per_hour = 20.0;

    // Volumes in counts of 0.01 l.
    std::uint64_t initial_pos_volume = 123456789;
    std::uint64_t initial_neg_volume = 1000;

    // Seconds already counted before power-up.
    std::uint32_t initial_operating_s = 273906;  // 3 days, 4:05:06
    std::uint32_t power_failure_s = 5400;
    std::uint32_t error_s = 120;

    // Temperature in °C and density in kg/m³; 0 noise holds them steady.
    double initial_temperature_c = 20.0;
    double temperature_noise_c = 0.05;
    double initial_density = 998.0;
};

// The device. It answers requests addressed to it and keeps its values moving with time.
//
// Addressing: a request is answered when its checksum is right and either positions 0 and 1
// hold the device's Sku and Adr, or it is a service 0 request (positions 0 and 1 both 0).
// Anything else is ignored, as a device on a shared line ignores other devices' traffic.
//
// Services 0, 1, 2, 11, 99, 100, 101 and 252 get their full replies. Any other service number
// is answered with the header alone (and the checksum), so the tool shows the number as
// unknown instead of a silent time-out.
//
// Service 2 zeroes both volumes and starts a new interval (the first count of service 11,
// which otherwise runs from power-up); the operating time keeps running.
//
// Service 252: C = 17 is the command for the universal address: W = 1 sets bit 5 of CW2,
// W = 0 clears it, other W values leave it. Any other C only reads CW2. The reply carries
// CW2 and then C again.
//
// Values change in steps of 100 ms of the injected clock, drawn from a generator seeded
// with `seed`, so the same seed and the same times give the same replies, however finely
// the time is cut into calls. Meters of one seed see one flow: a series line.
//
// The volumes integrate the indicated flow over the injected clock exactly: each stretch of
// constant flow adds flow × time once it ends, and the registers show the floor of the exact
// volume in counts of 0.01 l, so no rounding piles up however often they are read.
class MeterModel {
  public:
    static constexpr SimTime kStep{100};

    MeterModel(const MeterConfig& config, SimTime start);

    // The reply to one request frame, or nullopt when the device stays silent. Advances
    // the device to `now` first.
    std::optional<Frame> handle(std::span<const std::uint8_t> request, SimTime now);

    // Whether a request with a right checksum and this header would be answered.
    bool is_addressed(std::span<const std::uint8_t> request) const;

    // Moves the values on to `now`; a time earlier than the last one changes nothing.
    void advance_to(SimTime now);

    // From `at` on, the true flow is `flow_lph` (a bench line's valve). Advances to `at` first.
    void set_line_flow(double flow_lph, SimTime at);

    // Present values as the replies carry them.
    std::uint32_t flow_count() const;   // 0.1 l/h
    std::uint8_t direction() const;     // 43 '+' or 45 '-'
    std::uint64_t pos_volume() const;   // 0.01 l
    std::uint64_t neg_volume() const;   // 0.01 l
    std::uint16_t temperature() const;  // °C
    std::uint32_t density() const;      // kg/m³
    std::uint32_t interval_s() const;
    std::uint32_t operating_s() const;
    std::uint8_t cw2() const { return cw2_; }
    // The flow the meter shows, l/h.
    double flow_lph() const { return config_.error.indicated(true_flow_lph_); }

    // The truth behind the values, for tests and the log: the flow through the meter, the
    // exact volumes of its registers in counts of 0.01 l (whole part as shown, wrapping as
    // the six bytes do), and the volume that truly passed since power-up, net, in counts.
    double true_flow_lph() const { return true_flow_lph_; }
    double exact_pos_volume() const;
    double exact_neg_volume() const;
    double true_volume() const;
    const MeterConfig& config() const { return config_; }
    SimTime now() const { return now_; }

  private:
    // An exact count of 0.01 l: the whole counts shown, and the part of a count not yet whole.
    struct Register {
        std::uint64_t whole = 0;
        double fraction = 0.0;
    };

    void step(SimTime at);
    double uniform(double lo, double hi);
    void reset_volumes();
    // Counts of the flow since the stretch of constant flow began: at now_, or at `at`.
    double stretch_counts() const { return stretch_counts_until(now_); }
    double stretch_counts_until(SimTime at) const;
    // Ends the stretch at `at` (not before its start): its counts go into the registers.
    void close_stretch(SimTime at);
    static std::uint64_t shown(const Register& reg, double pending);
    void append_payload(std::uint8_t service_num, std::span<const std::uint8_t> request,
                        Frame& reply);

    MeterConfig config_;
    std::mt19937_64 rng_;
    SimTime start_;
    SimTime now_;
    SimTime next_step_;
    SimTime interval_start_;

    double true_flow_lph_;
    double target_lph_;
    double temperature_c_;

    Register pos_;
    Register neg_;
    SimTime stretch_start_;     // since when the flow has been what it is
    double true_counts_ = 0.0;  // net true volume of the stretches closed so far

    std::uint8_t cw2_;
};

// One line of the truth behind a meter's values at its present time, for the log:
//   truth 1:2 at 12.345 s: line flow 1200.000 l/h, meter flow 1209.600 l/h (+0.8000 %);
//   line volume 4.000000 l, positive register 1234571.995123 l, negative register 10.000000 l
// (one line). The line volume is the net volume that truly passed since power-up; the
// registers are exact, the replies carry their floor in counts of 0.01 l.
std::string describe_truth(const MeterModel& meter);

}  // namespace qvt::sim
