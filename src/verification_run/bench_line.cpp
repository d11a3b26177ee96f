/*
 * Asks meters for flow, registers and version over the polling engine, one MeterLine for each
 * port. The three public requests differ only in service number and decoder; ask() does the rest:
 * it finds the port, runs one cycle, reports it to on_cycle and fills the answer with a value or a
 * reason. A TimedLink sits between each MeterLine and its real link and notes the times that ask()
 * puts in the answer. Once a port has had a port error, ask() keeps its text and drops its line,
 * and later requests are answered from that.
 */
#include "verification_run/bench_line.h"

#include <map>
#include <span>
#include <utility>
#include <variant>

#include "protocol/decode.h"

namespace qvt::verify {

std::string address_text(const MeterAddress& address) {
    return address.port + "@" + poll::pair_text(address.sku, address.adr);
}

namespace {

using Steady = std::chrono::steady_clock;

double seconds_of(Steady::time_point t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The port's link, noting when the request went out and when the first bytes of its reply
// were seen: the meter took its value between the two.
class TimedLink final : public poll::PollLink {
  public:
    // Owns the wrapped link but only refers to the clock, which must outlive it.
    TimedLink(std::unique_ptr<poll::PollLink> link, const poll::PollClock& clock)
        : link_(std::move(link)), clock_(clock) {}
    void discard_input() override { link_->discard_input(); }
    void write_all(std::span<const std::uint8_t> data) override {
        link_->write_all(data);
        // Taken after the write returns, so the time spent in write_all is not counted as waiting
        // for the meter.
        written_ = clock_.now();
        // Forgets the previous reply; otherwise the next answer could carry an arrival time
        // earlier than its own request.
        first_seen_.reset();
    }
    std::vector<std::uint8_t> read_waiting() override {
        auto got = link_->read_waiting();
        // Only the first read that brings bytes sets the time. Empty reads leave it unset, and
        // later pieces of the same reply don't move it.
        if (!got.empty() && !first_seen_) first_seen_ = clock_.now();
        return got;
    }
    void close() override { link_->close(); }

    Steady::time_point written() const { return written_; }
    std::optional<Steady::time_point> first_seen() const { return first_seen_; }

  private:
    std::unique_ptr<poll::PollLink> link_;
    const poll::PollClock& clock_;
    Steady::time_point written_{};
    std::optional<Steady::time_point> first_seen_;
};

class PolledBenchLine final : public BenchLine {
  public:
    PolledBenchLine(std::vector<PortLink> ports, const poll::PollClock& clock,
                    poll::CycleTiming timing,
                    std::function<void(const poll::CycleRecord&)> on_cycle)
        : clock_(clock), on_cycle_(std::move(on_cycle)) {
        for (PortLink& p : ports) {
            auto timed = std::make_unique<TimedLink>(std::move(p.link), clock_);
            Port port;
            // The plain pointer has to be taken before the move below, which hands the link to the
            // MeterLine; after that, this is the only way to its times.
            port.timed = timed.get();
            port.line = std::make_unique<poll::MeterLine>(std::move(timed), clock_, timing);
            // emplace does not replace: if two links come with the same port name, the first one
            // is used.
            ports_.emplace(p.port, std::move(port));
        }
    }
    ~PolledBenchLine() override {
        // Covers ports that ask() has already dropped as well, so drop() is called a second time
        // on those.
        for (auto& [name, port] : ports_) port.line->drop([](const std::string&) {});
    }

    Answer<double> flow(const MeterAddress& meter) override {
        // The decoder gives nullopt when the reply holds another service's values, which ask()
        // turns into no_value. The sign comes from flow_is_positive: a value of 120 with a false
        // there is returned as -120.
        return ask<double>(meter, 100, [](const ServiceValues& v) -> std::optional<double> {
            const auto* f = std::get_if<Service100Values>(&v);
            if (!f) return std::nullopt;
            const double value = flow_rate_value(*f);
            return flow_is_positive(*f) ? value : -value;
        });
    }
    Answer<Registers> registers(const MeterAddress& meter) override {
        return ask<Registers>(meter, 101, [](const ServiceValues& v) -> std::optional<Registers> {
            const auto* r = std::get_if<Service101Values>(&v);
            if (!r) return std::nullopt;
            // Counts of 0.01 L: the difference in whole counts, then scaled, so that a total
            // is as exact as its registers.
            const auto pos = static_cast<long double>(r->pos_volume);
            // Converted before the subtraction, so a negative register larger than the positive
            // one gives a total below zero whatever integer type the counts have. Counts of 123456
            // and 456 give 1234.56 L positive and 1230 L in total.
            const auto neg = static_cast<long double>(r->neg_volume);
            return Registers{static_cast<double>(pos / 100),
                             static_cast<double>((pos - neg) / 100)};
        });
    }
    Answer<std::string> version(const MeterAddress& meter) override {
        return ask<std::string>(meter, 1, [](const ServiceValues& v) -> std::optional<std::string> {
            const auto* s = std::get_if<Service1Values>(&v);
            if (!s) return std::nullopt;
            return software_version_text(*s);
        });
    }

  private:
    struct Port {
        // Does not own the link; the MeterLine in the next member does.
        TimedLink* timed = nullptr;
        std::unique_ptr<poll::MeterLine> line;
        // The text of the port error that ended this port, repeated in later answers.
        std::string failure;
    };

    static Reason exchange(poll::Outcome outcome, const std::string& detail) {
        Reason r(ReasonCode::exchange);
        r.word("outcome", std::string(poll::outcome_word(outcome)));
        // The detail word is left out when empty, so a reader must expect a reason with the
        // outcome alone.
        if (!detail.empty()) r.word("detail", detail);
        return r;
    }

    // T is named by the caller and Decode is deduced from the lambda, which must return
    // std::optional<T>. A request is one cycle, with no repeat here.
    template <class T, class Decode>
    Answer<T> ask(const MeterAddress& meter, std::uint8_t service, Decode decode) {
        Answer<T> answer;
        // Gives the early returns below a time too, though nothing was sent; a finished cycle
        // overwrites both.
        answer.sent_s = answer.answered_s = seconds_of(clock_.now());
        const auto found = ports_.find(meter.port);
        if (found == ports_.end()) {
            answer.failure = exchange(poll::Outcome::port_not_open, meter.port);
            return answer;
        }
        Port& port = found->second;
        // Nothing is sent on a failed port. The stored text is given again, so each of its meters
        // reports the same error.
        if (port.line->failed()) {
            answer.failure = exchange(poll::Outcome::port_error, port.failure);
            return answer;
        }
        FieldTexts fields;
        fields.sku = std::to_string(meter.sku);
        fields.adr = std::to_string(meter.adr);
        poll::CycleRecord r = port.line->cycle(service, fields);
        r.port = meter.port;
        r.device = poll::pair_text(meter.sku, meter.adr);
        // Called before the outcome is looked at, so failed cycles are reported as well; requests
        // refused above are not. The test is needed because calling an empty std::function throws.
        if (on_cycle_) on_cycle_(r);
        answer.sent_s = seconds_of(port.timed->written());
        // Without a single byte of reply, the moment the cycle ended stands in for the arrival.
        answer.answered_s = port.timed->first_seen() ? seconds_of(*port.timed->first_seen())
                                                     : seconds_of(clock_.now());
        if (r.outcome == poll::Outcome::ok) {
            answer.value = decode(r.reply.values);
            // The exchange succeeded but the decoder found no value, which is told apart from a
            // failed exchange by its code.
            if (!answer.value) answer.failure = Reason(ReasonCode::no_value);
            return answer;
        }
        // The first text that isn't empty wins, in this order; the last may be empty, and
        // exchange() then leaves the detail out.
        const std::string& why = !r.detail.empty()       ? r.detail
                                 : !r.send_error.empty() ? r.send_error
                                                         : r.read.error;
        answer.failure = exchange(r.outcome, why);
        // Only a port error ends the port. After other outcomes the line is kept, and the next
        // request runs a new cycle on it.
        if (r.outcome == poll::Outcome::port_error) {
            port.failure = why;
            port.line->drop([](const std::string&) {});
        }
        return answer;
    }

    const poll::PollClock& clock_;
    std::function<void(const poll::CycleRecord&)> on_cycle_;
    // Keyed by port name, which must match MeterAddress::port exactly; a name not found here is
    // answered with port_not_open.
    std::map<std::string, Port> ports_;
};

}  // namespace

std::unique_ptr<BenchLine> polled_bench_line(
    std::vector<PortLink> ports, const poll::PollClock& clock, poll::CycleTiming timing,
    std::function<void(const poll::CycleRecord&)> on_cycle) {
    return std::make_unique<PolledBenchLine>(std::move(ports), clock, timing, std::move(on_cycle));
}

}  // namespace qvt::verify
