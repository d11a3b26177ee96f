// A bench line: meters in series seeing one true flow, each with an error curve of its own,
// and the flow file that stands for the line's valve. Plain computation; the file is read by
// the program, which hands its text (or why it could not be read) to FlowFollower.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvt::sim {

// The largest flow, in l/h, that the flow file and an error curve take: far above any meter
// of the line, far below what service 100's four bytes of 0.1 l/h hold.
inline constexpr double kMaxLineFlowLph = 1'000'000.0;

struct ErrorPoint {
    double flow_lph = 0.0;
    double percent = 0.0;
    friend bool operator==(const ErrorPoint&, const ErrorPoint&) = default;
};

// A meter's error against the flow: linear between the points, the first point's error below
// it, the last one's above it; no points is no error. The meter shows flow × (1 + e / 100).
class ErrorCurve {
  public:
    ErrorCurve() = default;
    // The points in order of increasing flow.
    explicit ErrorCurve(std::vector<ErrorPoint> points) : points_(std::move(points)) {}

    // The error in % at this flow; the curve is one for both directions, so it takes |flow|.
    double percent_at(double flow_lph) const;
    // What the meter shows when `flow_lph` passes through it.
    double indicated(double flow_lph) const;

    const std::vector<ErrorPoint>& points() const { return points_; }
    bool empty() const { return points_.empty(); }

  private:
    std::vector<ErrorPoint> points_;
};

// One meter's curve from the command line.
struct MeterError {
    std::uint8_t sku = 1;
    std::uint8_t adr = 1;
    ErrorCurve curve;
};

// "SKU:ADR=FLOW:PERCENT[,FLOW:PERCENT...]": Sku and Adr 0-255; FLOW in l/h, digits with an
// optional fraction after a point, up to kMaxLineFlowLph, the flows increasing; PERCENT the
// same with an optional sign, above -100 and at most 100. Throws std::invalid_argument with a
// one-line reason.
MeterError parse_meter_error(std::string_view text);

// The flow file's text as a flow in l/h: a decimal number, an optional '-' (the line runs
// backwards), digits, an optional fraction after a point, with blanks and line ends around
// it; at most kMaxLineFlowLph either way. Throws std::invalid_argument with a one-line reason.
double parse_line_flow(std::string_view text);

// Follows the flow file: each look at it gives its text, or why it could not be read. A text
// that holds a flow makes that the line's flow; anything else leaves the last good flow (0, a
// closed valve, until one was read) and says what, once, until the file changes its story.
class FlowFollower {
  public:
    explicit FlowFollower(std::string path) : path_(std::move(path)) {}

    struct Look {
        std::optional<double> changed;  // the new flow, when it differs from the last one
        std::string complaint;          // why the file was not taken, when that is news
    };

    // The file's text as read.
    Look read(std::string_view text);
    // The file could not be read: `reason` is the system's words (No such file or directory).
    Look unreadable(std::string_view reason);

    double flow() const { return flow_; }
    const std::string& path() const { return path_; }

  private:
    Look complain(std::string what);

    std::string path_;
    double flow_ = 0.0;
    std::string last_complaint_;
};

// Bytes of the flow file that are read; a longer file does not hold a flow.
inline constexpr std::size_t kFlowFileMax = 64;

}  // namespace qvt::sim
