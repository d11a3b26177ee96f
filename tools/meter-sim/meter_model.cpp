/*
 * Cuts requests out of raw bytes and simulates the meter that answers them. Time drives the model:
 * a request or a valve change first advances it to the given moment, running one random step for
 * each 100 ms boundary passed. Volumes are not added up per step but per stretch of constant flow,
 * so a stretch has to be closed before the flow changes. Readings add the open stretch to the
 * stored registers without altering them. Replies are built from those readings after the advance.
 */
#include "meter_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace qvt::sim {
namespace {

constexpr std::uint8_t kService252 = 252;
constexpr std::uint8_t kUniversalCommand = 17;  // C of service 252 that sets or clears bit 5
constexpr std::uint8_t kUniversalBit = 0x20;
constexpr std::uint8_t kPlus = 43;
constexpr std::uint8_t kMinus = 45;
// Registers are reduced by this at start-up, on closing a stretch and on display, so a shown value
// fits the six bytes of service 101.
constexpr std::uint64_t kVolumeModulus = std::uint64_t{1} << 48;  // 6-byte counts wrap here

// Flow bounds for the random walk, l/h: a pipe that always carries something, never too much.
constexpr double kMinTargetLph = 100.0;
// These bounds hold for the size of the target only; the flow itself passes below 100 l/h while it
// crosses zero in a reversal.
constexpr double kMaxTargetLph = 3000.0;
// Fraction of the gap to the target that the flow closes in one step (about 5 s to settle),
// so a reversal ramps through zero instead of jumping.
constexpr double kFlowFollow = 0.02;
constexpr double kTemperatureSpan = 5.0;
constexpr double kTemperaturePull = 0.002;
constexpr double kDensityPerDegree = 0.2;  // water grows lighter as it warms

// Lowest byte first, and bits above `width` bytes are dropped: 1234 in four bytes goes out as D2
// 04 00 00.
void append_le(Frame& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t whole_seconds(SimTime span) {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(span).count());
}

// Counts of 0.01 l that `flow_lph` l/h passes in `ms` milliseconds: l/h × ms / 3 600 000 ms/h
// × 100 counts/l, in one division so that whole results come out whole.
double counts_of(double flow_lph, double ms) {
    // The sign of the flow is kept. For example 3600 l/h over 100 ms gives 10 counts, which is 0.1
    // l.
    return flow_lph * ms / 36'000.0;
}

// Below this a count short of whole is taken as whole: the rounding of the arithmetic, not a
// volume (1e-11 l).
constexpr double kWholeSlack = 1e-9;

}  // namespace

std::size_t request_length(std::uint8_t service_num) {
    return service_num == kService252 ? 8 : 6;
}

std::vector<Frame> RequestSplitter::feed(std::span<const std::uint8_t> bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    std::vector<Frame> frames;
    std::size_t begin = 0;
    // Five bytes are needed before position 4 can tell the length.
    while (buffer_.size() - begin >= 5) {
        const std::size_t length = request_length(buffer_[begin + 4]);
        // A false start whose position 4 happens to read 252 waits here for eight bytes, even if a
        // complete six-byte request already lies behind it.
        if (buffer_.size() - begin < length) break;
        const auto candidate = std::span(buffer_).subspan(begin, length);
        if (calculate_checksum(candidate.first(length - 1)) == candidate.back()) {
            frames.emplace_back(candidate.begin(), candidate.end());
            begin += length;
        } else {
            // Only one byte goes, since a real request may begin inside the rejected candidate.
            discarded_.push_back(buffer_[begin]);
            ++begin;
        }
    }
    // Erased once after the loop, as `begin` and the candidate spans index into the unchanged
    // buffer.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(begin));
    return frames;
}

std::vector<std::uint8_t> RequestSplitter::take_discarded() {
    std::vector<std::uint8_t> out;
    out.swap(discarded_);
    return out;
}

// The target starts equal to the flow, so without noise and reversals the flow stays put. The
// first step falls one full kStep after `start`.
MeterModel::MeterModel(const MeterConfig& config, SimTime start)
    : config_(config),
      rng_(config.seed),
      start_(start),
      now_(start),
      next_step_(start + kStep),
      interval_start_(start),
      true_flow_lph_(config.initial_flow_lph),
      target_lph_(config.initial_flow_lph),
      temperature_c_(config.initial_temperature_c),
      pos_{config.initial_pos_volume % kVolumeModulus, 0.0},
      neg_{config.initial_neg_volume % kVolumeModulus, 0.0},
      stretch_start_(start),
      cw2_(config.cw2) {}

bool MeterModel::is_addressed(std::span<const std::uint8_t> request) const {
    if (request.size() < 5) return false;
    if (request[0] == config_.sku && request[1] == config_.adr) return true;
    // This form needs service 0; a meter configured as 0:0 takes other services through the test
    // above.
    return request[0] == 0 && request[1] == 0 && request[4] == 0;
}

std::optional<Frame> MeterModel::handle(std::span<const std::uint8_t> request, SimTime now) {
    // The exact length check also guarantees that positions 5 and 6 exist when service 252 reads
    // them.
    if (request.size() < 5 || request.size() != request_length(request[4])) return std::nullopt;
    if (calculate_checksum(request.first(request.size() - 1)) != request.back()) {
        return std::nullopt;
    }
    if (!is_addressed(request)) return std::nullopt;

    // Comes after the address check, so requests for other meters leave the clock alone; the later
    // catch-up gives the same values, as steps sit on fixed boundaries.
    advance_to(now);
    const std::uint8_t service_num = request[4];
    // The meter's own pair goes into the reply, so a request to 0, 0 still reveals who answered.
    Frame reply{request[2], request[3], config_.sku, config_.adr, service_num};
    append_payload(service_num, request, reply);
    reply.push_back(calculate_checksum(reply));
    return reply;
}

void MeterModel::append_payload(std::uint8_t service_num, std::span<const std::uint8_t> request,
                                Frame& reply) {
    switch (service_num) {
        case 0:
            reply.push_back(0);
            break;
        case 1:
            reply.push_back(config_.hardware_byte);
            reply.insert(reply.end(), config_.software.begin(), config_.software.end());
            break;
        case 2:
            // Nothing is appended: the reply is the header and checksum.
            reset_volumes();
            break;
        case 11:
            append_le(reply, interval_s(), 4);
            append_le(reply, operating_s(), 4);
            append_le(reply, config_.power_failure_s, 4);
            append_le(reply, config_.error_s, 4);
            break;
        case 99:
            append_le(reply, temperature(), 2);
            append_le(reply, density(), 3);
            break;
        case 100:
            // The count carries no sign; the direction byte after it does.
            append_le(reply, flow_count(), 4);
            reply.push_back(direction());
            break;
        case 101:
            append_le(reply, pos_volume(), 6);
            append_le(reply, neg_volume(), 6);
            break;
        case kService252: {
            const std::uint8_t c = request[5];
            const std::uint8_t w = request[6];
            if (c == kUniversalCommand && w == 1) cw2_ |= kUniversalBit;
            if (c == kUniversalCommand && w == 0) cw2_ &= static_cast<std::uint8_t>(~kUniversalBit);
            // Sent after the change, so the reply shows the new state: clearing bit 5 of 0x20
            // returns 0x00.
            reply.push_back(cw2_);
            reply.push_back(c);
            break;
        }
        default:
            break;  // header only
    }
}

void MeterModel::reset_volumes() {
    // Closing first puts the volume passed so far into the old registers and the net true volume.
    // Without it, flow from before the reset would appear in the zeroed registers.
    close_stretch(now_);
    pos_ = {};
    neg_ = {};
    interval_start_ = now_;
}

void MeterModel::advance_to(SimTime now) {
    if (now <= now_) return;
    // Starting at 0, a call with 250 runs the steps at 100 and 200 and leaves the next at 300. A
    // step due exactly at `now` runs too.
    while (next_step_ <= now) {
        step(next_step_);
        next_step_ += kStep;
    }
    now_ = now;
}

void MeterModel::set_line_flow(double flow_lph, SimTime at) {
    advance_to(at);
    // The old flow is booked up to this moment before the new one replaces it. An `at` in the past
    // takes effect at now_, since time does not run back.
    close_stretch(now_);
    true_flow_lph_ = flow_lph;
    // The target moves too, otherwise a model that wanders on its own would be pulled back to its
    // former target.
    target_lph_ = flow_lph;
}

double MeterModel::stretch_counts_until(SimTime at) const {
    if (at <= stretch_start_) return 0.0;
    return counts_of(std::abs(flow_lph()), static_cast<double>((at - stretch_start_).count()));
}

// Must run while true_flow_lph_ still holds the flow of the stretch. The sign of the true flow
// picks the register, the indicated flow fills it, and the net true volume takes the signed true
// flow.
void MeterModel::close_stretch(SimTime at) {
    if (at <= stretch_start_) return;
    Register& reg = true_flow_lph_ < 0.0 ? neg_ : pos_;
    reg.fraction += stretch_counts_until(at);
    // Whole counts are carried over and the rest is kept: a fraction of 0.75 plus 3.5 counts adds
    // 4 and leaves 0.25.
    const double whole = std::floor(reg.fraction);
    reg.fraction -= whole;
    reg.whole = (reg.whole + static_cast<std::uint64_t>(whole)) % kVolumeModulus;
    true_counts_ += counts_of(true_flow_lph_, static_cast<double>((at - stretch_start_).count()));
    stretch_start_ = at;
}

std::uint64_t MeterModel::shown(const Register& reg, double pending) {
    // The slack lifts a sum such as 2.9999999999 to 3. It affects only the value shown and is not
    // stored, so it cannot pile up.
    const double whole = std::floor(reg.fraction + pending + kWholeSlack);
    return (reg.whole + static_cast<std::uint64_t>(whole)) % kVolumeModulus;
}

std::uint64_t MeterModel::pos_volume() const {
    // The open stretch counts only towards the register of the present direction; the other shows
    // its stored value.
    return shown(pos_, true_flow_lph_ < 0.0 ? 0.0 : stretch_counts());
}

std::uint64_t MeterModel::neg_volume() const {
    return shown(neg_, true_flow_lph_ < 0.0 ? stretch_counts() : 0.0);
}

double MeterModel::exact_pos_volume() const {
    return static_cast<double>(pos_.whole) + pos_.fraction +
           (true_flow_lph_ < 0.0 ? 0.0 : stretch_counts());
}

double MeterModel::exact_neg_volume() const {
    return static_cast<double>(neg_.whole) + neg_.fraction +
           (true_flow_lph_ < 0.0 ? stretch_counts() : 0.0);
}

double MeterModel::true_volume() const {
    const double ms = static_cast<double>(std::max(SimTime{0}, now_ - stretch_start_).count());
    return true_counts_ + counts_of(true_flow_lph_, ms);
}

double MeterModel::uniform(double lo, double hi) {
    // The top 53 bits fill a double's precision exactly. Doing this by hand keeps the sequence the
    // same across standard libraries, whose distributions may differ.
    const double unit = static_cast<double>(rng_() >> 11) * 0x1.0p-53;  // [0, 1)
    return lo + (hi - lo) * unit;
}

void MeterModel::step(SimTime at) {
    constexpr double kStepSeconds = std::chrono::duration<double>(kStep).count();

    // The draws happen on every step, whatever the settings, so the sequence of values
    // depends only on the seed and the number of steps.
    const double reversal_draw = uniform(0.0, 1.0);
    const double target_draw = uniform(-1.0, 1.0);
    const double flow_draw = uniform(-1.0, 1.0);
    const double temperature_draw = uniform(-1.0, 1.0);

    // With an outside flow the flow draws go unused, while the temperature below still wanders.
    if (!config_.line_flow) {
        // The flow changes now: what it was until now goes into the volumes first.
        close_stretch(at);
        // At 20 reversals per hour the chance is 1 in 1800 per step, about one every three
        // minutes.
        if (reversal_draw < config_.reversals_per_hour * kStepSeconds / 3600.0) {
            // Only the target flips. From 1000 l/h without noise the first step gives 960, and
            // zero is crossed after about 3.5 s.
            target_lph_ = -target_lph_;
        }
        // Without noise the target is not clamped, so a configured steady flow outside the bounds
        // stands.
        if (config_.flow_noise_lph > 0.0) {
            target_lph_ += target_draw * config_.flow_noise_lph;
            const double magnitude =
                std::clamp(std::abs(target_lph_), kMinTargetLph, kMaxTargetLph);
            target_lph_ = std::copysign(magnitude, target_lph_);
        }
        true_flow_lph_ +=
            (target_lph_ - true_flow_lph_) * kFlowFollow + flow_draw * config_.flow_noise_lph;
    }

    const double base = config_.initial_temperature_c;
    temperature_c_ +=
        (base - temperature_c_) * kTemperaturePull + temperature_draw * config_.temperature_noise_c;
    temperature_c_ = std::clamp(temperature_c_, base - kTemperatureSpan, base + kTemperatureSpan);
}

std::uint32_t MeterModel::flow_count() const {
    const double count = std::round(std::abs(flow_lph()) * 10.0);
    constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
    // Capped before the cast, because converting a double beyond the 32-bit range is undefined.
    // For example 1234.5 l/h gives 12345.
    return static_cast<std::uint32_t>(std::min(count, kMax));
}

std::uint8_t MeterModel::direction() const {
    // The same test as in close_stretch, so the sign names the register being filled; zero flow
    // counts as plus.
    return true_flow_lph_ < 0.0 ? kMinus : kPlus;
}

std::uint16_t MeterModel::temperature() const {
    // Whole degrees; anything below zero shows as 0.
    return static_cast<std::uint16_t>(std::clamp(std::round(temperature_c_), 0.0, 65535.0));
}

std::uint32_t MeterModel::density() const {
    const double value = config_.initial_density -
                         kDensityPerDegree * (temperature_c_ - config_.initial_temperature_c);
    // Limited to what three bytes hold. With the defaults, 5 °C above the start gives 998 - 1 =
    // 997.
    return static_cast<std::uint32_t>(std::clamp(std::round(value), 0.0, 16777215.0));
}

std::uint32_t MeterModel::interval_s() const {
    return whole_seconds(now_ - interval_start_);
}

std::uint32_t MeterModel::operating_s() const {
    return config_.initial_operating_s + whole_seconds(now_ - start_);
}

std::string describe_truth(const MeterModel& meter) {
    const double seconds = std::chrono::duration<double>(meter.now()).count();
    // Looked up at the true flow, the same argument flow_lph() gives the curve.
    const double error = meter.config().error.percent_at(meter.true_flow_lph());
    char text[320];
    // Volumes are divided by 100 to turn counts into litres. A text longer than the buffer would
    // be cut off, still terminated.
    std::snprintf(text, sizeof text,
                  "truth %u:%u at %.3f s: line flow %.3f l/h, meter flow %.3f l/h (%+.4f %%); "
                  "line volume %.6f l, positive register %.6f l, negative register %.6f l",
                  unsigned{meter.config().sku}, unsigned{meter.config().adr}, seconds,
                  meter.true_flow_lph(), meter.flow_lph(), error, meter.true_volume() / 100.0,
                  meter.exact_pos_volume() / 100.0, meter.exact_neg_volume() / 100.0);
    return text;
}

}  // namespace qvt::sim
