// A bench without hardware for the procedure's tests: a virtual clock, a line whose meters
// integrate one true flow exactly (each through an error of its own, registers in 0.01 L),
// a valve that sets that flow, an operator that answers from a script, and a store that
// keeps what it was given.
#pragma once

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "polling/poller.h"
#include "presentation/verification_words.h"
#include "results_store/results_store.h"
#include "verification_run/bench_line.h"
#include "verification_run/operator.h"
#include "verification_run/valve.h"

namespace qvt::verify::testing {

using Steady = std::chrono::steady_clock;

// A reason as an English reader sees it, for the tests' messages and their looks for words.
inline std::string text(const Reason& reason) {
    return poll::reason_text(reason, poll::Language::english);
}
inline std::string text(const std::optional<Reason>& reason) {
    return reason ? text(*reason) : std::string();
}
inline std::string text(std::string_view stored) {
    return stored.empty() ? std::string() : text(decode_reason(stored));
}

// Virtual time: waiting moves it on at once.
struct VirtualTime {
    double now_s = 1000.0;
    std::stop_source stop;
    // Called whenever time moves (a stop at a chosen moment, a fault starting).
    std::function<void(double)> on_time;

    void advance_to(double t) {
        if (t > now_s) now_s = t;
        if (on_time) on_time(now_s);
    }
    poll::PollClock clock() {
        poll::PollClock c;
        c.now = [this] {
            return Steady::time_point(
                std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(now_s)));
        };
        c.wall_now = [this] {
            return std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::duration<double>(1.8e9 + now_s)));
        };
        c.sleep_until = [this](Steady::time_point t) {
            advance_to(std::chrono::duration<double>(t.time_since_epoch()).count());
        };
        c.wait_until = [this](Steady::time_point t) {
            if (!stop.stop_requested()) {
                advance_to(std::chrono::duration<double>(t.time_since_epoch()).count());
            }
            return stop.stop_requested();
        };
        c.stop_requested = [this] { return stop.stop_requested(); };
        return c;
    }
};

struct FakeMeter {
    double error_percent = 0;
    // The meter does not answer while the time is in [silent_from, silent_until).
    double silent_from = 1e18;
    double silent_until = 1e18;
    // The register jumps by this many litres at this time.
    double jump_at = 1e18;
    double jump_l = 0;
    std::string version = "217.00.3.14";
    std::string version_at_end;  // when set: the version read after the last point
};

// Every meter sees the line's true flow; each request takes 0.11 s of virtual time and the
// meter takes its value 10 ms after it was sent.
class FakeLine final : public BenchLine {
  public:
    explicit FakeLine(VirtualTime& time) : time_(time) {}

    std::map<std::string, FakeMeter> meters;  // by address_text
    double flow_l_h = 0;                      // the line's true flow
    bool finishing = false;                   // the versions at the end are being read
    int requests = 0;

    void set_flow(double flow) {
        integrate();
        flow_l_h = flow;
    }
    double true_volume() {
        integrate();
        return volume_l_;
    }

    Answer<double> flow(const MeterAddress& a) override {
        return ask<double>(
            a, [&](const FakeMeter& m) { return flow_l_h * (1 + m.error_percent / 100); });
    }
    Answer<Registers> registers(const MeterAddress& a) override {
        return ask<Registers>(a, [&](const FakeMeter& m) {
            double v = 500.0 + volume_l_ * (1 + m.error_percent / 100);
            if (time_.now_s >= m.jump_at) v += m.jump_l;
            const double steps = std::floor(v * 100 + 1e-9) / 100;
            return Registers{steps, steps};
        });
    }
    Answer<std::string> version(const MeterAddress& a) override {
        return ask<std::string>(a, [&](const FakeMeter& m) {
            return finishing && !m.version_at_end.empty() ? m.version_at_end : m.version;
        });
    }

  private:
    void integrate() {
        volume_l_ += flow_l_h / 3600.0 * (time_.now_s - last_s_);
        last_s_ = time_.now_s;
    }
    template <class T, class F>
    Answer<T> ask(const MeterAddress& a, F value) {
        ++requests;
        Answer<T> answer;
        answer.sent_s = time_.now_s;
        time_.advance_to(time_.now_s + 0.01);
        integrate();
        const auto found = meters.find(address_text(a));
        const bool silent = found == meters.end() || (time_.now_s >= found->second.silent_from &&
                                                      time_.now_s < found->second.silent_until);
        if (!silent) answer.value = value(found->second);
        answer.answered_s = time_.now_s;
        if (silent) answer.failure = Reason(ReasonCode::exchange).word("outcome", "no_reply");
        time_.advance_to(time_.now_s + 0.1);
        return answer;
    }

    VirtualTime& time_;
    double volume_l_ = 0;
    double last_s_ = 1000.0;
};

// The valve: sets the line's flow (times `scale`, once for each open that `scales` holds,
// then true), and keeps what it was asked. Its close after a fault closes too, unless
// `fault_close_fails` says it does not answer.
class FakeValve final : public Valve {
  public:
    explicit FakeValve(FakeLine& line) : line_(line) {}
    std::vector<std::string> log;
    std::vector<double> scales;  // the flow of the first opens, as a share of the asked flow
    std::function<void()> on_open;
    bool fault_close_fails = false;

    void open(double flow) override {
        log.push_back("open " + std::to_string(static_cast<int>(flow)));
        double scale = 1;
        if (!scales.empty()) {
            scale = scales.front();
            scales.erase(scales.begin());
        }
        line_.set_flow(flow * scale);
        if (on_open) on_open();
    }
    void close() override {
        log.push_back("close");
        line_.set_flow(0);
    }
    bool close_after_fault(double limit_s) override {
        log.push_back("close after fault within " + std::to_string(static_cast<int>(limit_s)));
        if (fault_close_fails) return false;
        line_.set_flow(0);
        return true;
    }

  private:
    FakeLine& line_;
};

class FakeOperator final : public Operator {
  public:
    explicit FakeOperator(FakeLine* line = nullptr) : line_(line) {}
    std::vector<std::string> asked;
    std::vector<std::string> faults;  // as an English reader sees them
    std::vector<Reason> fault_reasons;
    std::vector<Progress> seen;
    std::vector<std::string> serials;       // answers to ask_serial, in turn
    std::optional<double> reference_scale;  // typed volume = true volume x this
    double flow_scale = 1;

    // When set, the operator's answer to the open'th request to open is a stop (Ctrl+C at
    // the prompt): it is requested, and no answer given.
    std::stop_source* stop_at_open = nullptr;
    int stop_at_open_count = 0;

    bool ask_open(double flow, std::stop_token) override {
        asked.push_back("open " + std::to_string(static_cast<int>(flow)));
        if (stop_at_open && --stop_at_open_count == 0) {
            stop_at_open->request_stop();
            return false;
        }
        if (line_) line_->set_flow(flow * flow_scale);
        opened_at_ = line_ ? line_->true_volume() : 0;
        return true;
    }
    bool ask_close(std::stop_token stop) override {
        asked.push_back("close");
        if (stop.stop_requested()) return false;
        if (line_) line_->set_flow(0);
        return true;
    }
    std::optional<double> ask_reference_volume(int point, double, std::stop_token) override {
        asked.push_back("volume " + std::to_string(point));
        if (!reference_scale || !line_) return std::nullopt;
        return std::round((line_->true_volume() - opened_at_) * *reference_scale * 1000) / 1000;
    }
    std::optional<std::string> ask_serial(int meter, const std::string&, std::stop_token) override {
        asked.push_back("serial " + std::to_string(meter));
        if (serials.empty()) return std::nullopt;
        std::string s = serials.front();
        serials.erase(serials.begin());
        return s;
    }
    void progress(const Progress& p) override { seen.push_back(p); }
    void fault(const Reason& reason) override {
        faults.push_back(text(reason));
        fault_reasons.push_back(reason);
    }

  private:
    FakeLine* line_;
    double opened_at_ = 0;
};

// Keeps every call, as given.
class RecordingStore final : public results::ResultsStore {
  public:
    std::vector<std::string> calls;
    std::vector<results::MeterRecord> meters;
    std::vector<results::PointRecord> points;
    std::vector<results::MeterOutcome> outcomes;
    std::string abort_reason;

    void begin_run(const results::RunRecord& run) override {
        calls.push_back("begin " + run.reference);
    }
    void add_meters(std::string_view, const std::vector<results::MeterRecord>& m) override {
        calls.push_back("meters");
        meters = m;
    }
    void store_point(std::string_view, const results::PointRecord& p) override {
        calls.push_back("point " + std::to_string(p.point_index) + "/" + std::to_string(p.repeat));
        points.push_back(p);
    }
    void finish_run(std::string_view, results::TimePoint,
                    const std::vector<results::MeterOutcome>& o) override {
        calls.push_back("finish");
        outcomes = o;
    }
    void abort_run(std::string_view, results::TimePoint, std::string_view reason) override {
        calls.push_back("abort");
        abort_reason = reason;
    }
    std::vector<results::HistoryEntry> history(std::string_view) override { return {}; }
};

}  // namespace qvt::verify::testing
