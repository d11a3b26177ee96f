/*
 * Carries questions and live news between a measuring run and the window of its operator. The
 * run's questions go through ask(), which posts one numbered question and blocks until settle()
 * stores a reply or the stop token fires; a refusal and a stop both come back as no answer.
 * progress() and fault() do not wait for the operator: they gather news in pending_, which take()
 * hands over whole and empties. One mutex guards all of this.
 */
#include "stand_app/window_operator.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

namespace qvt::stand_app {

WindowOperator::WindowOperator(std::function<void()> asked, Clock clock)
    : asked_(std::move(asked)), clock_(std::move(clock)) {}

Happenings WindowOperator::take() {
    std::lock_guard lock(mutex_);
    Happenings out = std::move(pending_);
    // A moved-from value is unspecified, so pending_ is reset before more news is added. The open
    // question is only copied: take() reports it again, under the same number, until it is settled
    // or withdrawn.
    pending_ = {};
    out.question = open_;
    return out;
}

void WindowOperator::answer_done(int number) {
    answer_value(number, {});
}

void WindowOperator::answer_value(int number, std::string value) {
    settle(number, Reply{false, std::move(value)});
}

void WindowOperator::refuse(int number) {
    settle(number, Reply{true, {}});
}

void WindowOperator::settle(int number, Reply reply) {
    {
        std::lock_guard lock(mutex_);
        // Drops a late answer to a withdrawn question and the second of two answers to one
        // question, since the first has already reset open_.
        if (!open_ || open_->number != number) return;
        reply_ = std::move(reply);
        open_.reset();
    }
    answered_.notify_all();
}

std::optional<WindowOperator::Reply> WindowOperator::ask(Question q, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    q.number = ++questions_;
    open_ = q;
    reply_.reset();
    // Runs with mutex_ held, so a callback that came straight back into take() or settle() would
    // ask for the same lock again.
    if (asked_) asked_();
    answered_.wait(lock, stop, [&] { return reply_.has_value(); });
    // After a stop the question is still open here; withdrawing it makes settle() ignore an answer
    // that comes later.
    open_.reset();
    if (!reply_ || reply_->refused) return std::nullopt;
    return std::exchange(reply_, std::nullopt);
}

bool WindowOperator::ask_open(double flow_l_h, std::stop_token stop) {
    Question q;
    q.kind = Ask::open_valve;
    q.flow_l_h = flow_l_h;
    return ask(q, stop).has_value();
}

bool WindowOperator::ask_close(std::stop_token stop) {
    // The run is ending: nobody waits for the valve (the run then says it may be open).
    if (stop.stop_requested()) return false;
    Question q;
    q.kind = Ask::close_valve;
    return ask(q, stop).has_value();
}

std::optional<double> WindowOperator::ask_reference_volume(int point_index, double target_l,
                                                           std::stop_token stop) {
    Question q;
    q.kind = Ask::reference_volume;
    q.point_index = point_index;
    q.target_l = target_l;
    const auto reply = ask(q, stop);
    if (!reply) return std::nullopt;
    // Text that is not a positive number gives nullopt too, the same result as a refusal.
    return typed_litres(reply->value);
}

std::optional<std::string> WindowOperator::ask_serial(int meter, const std::string& address,
                                                      std::stop_token stop) {
    Question q;
    q.kind = Ask::serial;
    q.meter = meter;
    q.address = address;
    const auto reply = ask(q, stop);
    if (!reply) return std::nullopt;
    return reply->value;
}

void WindowOperator::progress(const verify::Progress& progress) {
    std::lock_guard lock(mutex_);
    const double now = std::chrono::duration<double>(clock_() - origin_).count();
    // A new point, or a new attempt at the same one, starts its live figures afresh, so no flow is
    // derived across two measurements. A negative index leaves the current ones alone.
    if (progress.point_index >= 0 &&
        (progress.point_index != point_ || progress.attempt != attempt_)) {
        point_ = progress.point_index;
        attempt_ = progress.attempt;
        passed_.clear();
        pending_.live.clear();
        pending_.new_measurement = true;
    }
    for (verify::LiveMeter m : progress.meters) {
        if (!m.flow_l_h && m.passed_l && std::isfinite(*m.passed_l)) {
            const auto last = passed_.find(m.meter);
            // The first volume, or one lower than the last, only sets a new base. Later ones give
            // a flow once 0.5 s have passed: 0.01 L more in 0.5 s is 72 L/h.
            if (last == passed_.end() || *m.passed_l < last->second.litres) {
                passed_[m.meter] = {now, *m.passed_l};
            } else if (now - last->second.time_s >= 0.5) {
                m.flow_l_h =
                    (*m.passed_l - last->second.litres) / (now - last->second.time_s) * 3600.0;
                last->second = {now, *m.passed_l};
            }
        }
        if (m.flow_l_h && std::isfinite(*m.flow_l_h)) {
            pending_.samples.push_back({m.meter, now, *m.flow_l_h});
        }
        verify::LiveMeter& kept = pending_.live[m.meter];
        const auto flow = m.flow_l_h ? m.flow_l_h : kept.flow_l_h;
        const auto passed = m.passed_l ? m.passed_l : kept.passed_l;
        kept = m;
        // An answering meter that lacks a figure this time keeps the one seen since the last
        // take(); one that does not answer loses its old figures.
        if (m.answering) {
            kept.flow_l_h = flow;
            kept.passed_l = passed;
        }
    }
    if (!progress.results.empty()) pending_.results.push_back(progress.results);
    if (progress.void_reason) {
        // Told once, as a message, whatever the window sees of the progress after it.
        verify::Reason why(verify::ReasonCode::point_void);
        why.with("point", progress.point_index + 1)
            .with("points", progress.point_count)
            .with("flow_l_h", progress.flow_l_h)
            .with("volume_l", progress.target_l)
            .because(*progress.void_reason);
        if (progress.run_again) why.with("run_again", 1);
        pending_.faults.push_back(std::move(why));
    }
    // Only the latest progress is kept, which is why results and void reasons are queued
    // separately above.
    pending_.progress = progress;
}

void WindowOperator::fault(const verify::Reason& reason) {
    std::lock_guard lock(mutex_);
    pending_.faults.push_back(reason);
}

// Blanks go and a comma becomes a point, so "1 234,5" gives 1234.5. Signs, exponents and words
// such as "inf" are refused by the character check.
std::optional<double> typed_litres(const std::string& text) {
    std::string t;
    for (const char c : text) {
        if (c == ' ' || c == '\t') continue;
        t += c == ',' ? '.' : c;
    }
    if (t.empty()) return std::nullopt;
    for (const char c : t) {
        if (!((c >= '0' && c <= '9') || c == '.')) return std::nullopt;
    }
    // Whatever the program's locale: the window sets the system's, and strtod would follow it.
    double v = 0;
    const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), v);
    // The whole text must be used up: "1.2.3" stops at the second point and is refused, as are
    // zero and a number too large for a double.
    if (error != std::errc() || end != t.data() + t.size() || !std::isfinite(v) || v <= 0) {
        return std::nullopt;
    }
    return v;
}

}  // namespace qvt::stand_app
