/*
 * Polls the devices of one port in timed rounds on the calling thread. run_poll() builds a Run for
 * a single use; its run() loop takes each device through the listed services, and cycle() turns
 * one request into a CycleRecord that goes to env.record. The port's condition lives in away_ and
 * last_attempt_: port_failed() sets both, try_reopen() clears away_ once a new handle is in place,
 * and cycle() and wait_until() read them to decide when to try again. The handle sits in PortState
 * and is written to, closed and replaced under port_lock.
 */
#include "poller.h"

#include <algorithm>
#include <exception>

#include "serial_link/connection_texts.h"
#include "stop_signal.h"

namespace qvt::poll {

namespace {

using Steady = std::chrono::steady_clock;

class Run {
  public:
    Run(const PollOptions& options, std::unique_ptr<SerialPort> port, const PollerEnvironment& env)
        : options_(options), env_(env), state_(std::make_shared<PortState>()) {
        state_->ser = std::move(port);
        // The devices on this port, polled one after another within a round.
        for (const DeviceSpec& d : options.stand.devices) {
            if (d.port == options.port) devices_.push_back(d);
        }
        // With no listed device on this port, the field options name the only one. A field that
        // does not parse counts as 1, so sku "3" with an unreadable adr polls 3:1.
        if (devices_.empty()) {
            const auto sku = parse_field_number(options.fields.sku);
            const auto adr = parse_field_number(options.fields.adr);
            devices_.push_back({options.port, sku ? sku->byte : std::uint8_t{1},
                                adr ? adr->byte : std::uint8_t{1}});
        }
    }

    PollResult run() {
        const auto start = Steady::now();
        std::uint64_t rounds = 0;
        for (;;) {
            if (stop_requested()) break;
            if (options_.count && rounds >= *options_.count) break;
            const auto round_start = Steady::now();
            if (options_.duration && round_start - start >= *options_.duration) break;

            for (const DeviceSpec& device : devices_) {
                FieldTexts fields = options_.fields;
                fields.sku = std::to_string(device.sku);
                fields.adr = std::to_string(device.adr);
                for (std::uint8_t service : options_.services) {
                    // Leaves only this device's services; the same test then ends the loops of the
                    // devices after it before they send anything.
                    if (stop_requested()) break;
                    CycleRecord record = cycle(service, fields);
                    record.port = options_.port;
                    record.device = device.pair();
                    ++result_.cycles;
                    if (record.outcome == Outcome::ok) ++result_.ok;
                    env_.record(record);
                    // Tested after the record is handed over, so the failing cycle is still
                    // written and counted.
                    if (away_ && !options_.reconnect) {
                        result_.port_failed = true;
                        return result_;
                    }
                }
            }
            ++rounds;
            // Tested again here so that the last round is not followed by an idle interval.
            if (options_.count && rounds >= *options_.count) break;

            // While the port is away the rounds come no faster than the attempts to reopen
            // it, so a back-to-back run does not flood its output with 'disconnected'.
            auto next = round_start + options_.interval;
            if (away_) next = std::max(next, round_start + env_.reopen_every);
            // The next start counts from this round's start, so polling time comes out of the
            // interval. Cutting it to the deadline ends the run on time: with 1000 ms and a
            // duration of 2500 ms, rounds start at 0, 1000 and 2000, and the wait ends at 2500,
            // not 3000.
            if (options_.duration) next = std::min(next, start + *options_.duration);
            if (wait_until(next)) break;
        }
        return result_;
    }

  private:
    // Sleeps until the next round; a port that is away is tried again meanwhile.
    bool wait_until(Steady::time_point next) {
        // Only attempts due before the next round are made here; one due later is left to cycle().
        while (away_ && last_attempt_ + env_.reopen_every < next) {
            if (wait_for_stop_until(last_attempt_ + env_.reopen_every)) return true;
            try_reopen();
        }
        return wait_for_stop_until(next);
    }

    void try_reopen() {
        // Stamped before opening, so a failed attempt also puts off the next one by reopen_every.
        last_attempt_ = Steady::now();
        try {
            auto handle = env_.open_port(options_.port);
            std::lock_guard lock(state_->port_lock);
            state_->ser = std::move(handle);
            away_ = false;
        } catch (const std::exception&) {
            return;  // still away: the cycles say so, the next attempt follows
        }
        env_.message(std::string(connected_message));
    }

    void port_failed() {
        {
            std::lock_guard lock(state_->port_lock);
            if (state_->ser) {
                try {
                    state_->ser->close();
                } catch (const std::exception& e) {
                    env_.message(close_failure_message(e.what()));
                }
            }
        }
        // Set even when close() threw: the port counts as away either way, and the first attempt
        // to reopen comes a full reopen_every from now.
        away_ = true;
        last_attempt_ = Steady::now();
    }

    CycleRecord cycle(std::uint8_t service, const FieldTexts& fields) {
        CycleRecord r;
        r.service = service;
        if (away_ && Steady::now() - last_attempt_ >= env_.reopen_every) try_reopen();
        if (away_) {
            r.sent_at = std::chrono::system_clock::now();
            r.read_at = r.sent_at;
            r.outcome = Outcome::disconnected;
            return r;
        }
        // The fields were checked at start, so the frame is always built.
        r.request = build_request(service, fields);
        try {
            // The lock ends with the try block, before port_failed() takes the same one.
            std::lock_guard lock(state_->port_lock);
            state_->ser->write_all(r.request);
            r.written = true;
        } catch (const PortError& e) {
            // Only a PortError closes the port; the handler below records the failure and leaves
            // the port in use for the next cycle.
            r.send_error = e.what();
            r.outcome = Outcome::port_error;
        } catch (const std::exception& e) {
            r.send_error = e.what();
            r.outcome = Outcome::send_error;
        }
        r.sent_at = std::chrono::system_clock::now();
        r.read_at = r.sent_at;
        if (!r.written) {
            if (r.outcome == Outcome::port_error) port_failed();
            return r;
        }
        // The window's reader task body, run here: the reply window counts from the
        // moment the write returned.
        read_response(state_, env_.reply_window, [&r](ReadOutcome outcome) { r.read = std::move(outcome); });
        r.read_at = std::chrono::system_clock::now();
        if (r.read.kind == ReadOutcome::Kind::received) r.reply = decode_reply(r.read.bytes);
        r.outcome = classify(service, r.read, r.reply);
        if (r.outcome == Outcome::port_error) port_failed();
        return r;
    }

    const PollOptions& options_;
    const PollerEnvironment& env_;
    std::shared_ptr<PortState> state_;
    bool away_ = false;
    Steady::time_point last_attempt_{};
    PollResult result_;
    std::vector<DeviceSpec> devices_;
};

}  // namespace

PollResult run_poll(const PollOptions& options, std::unique_ptr<SerialPort> port,
                    const PollerEnvironment& env) {
    return Run(options, std::move(port), env).run();
}

}  // namespace qvt::poll
