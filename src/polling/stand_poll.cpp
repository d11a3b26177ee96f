/*
 * Polls several ports side by side under one plan and adds up their results. run_stand first
 * records an error for the devices of ports without a link, then hands the linked ports to
 * run_poll, on threads of their own unless there is just one. ports, outcome.ports and per_port
 * share one index, and a port's thread writes its result to its own entry. The sink is common to
 * the threads, so calls to it go through one mutex.
 */
#include "polling/stand_poll.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/os_error.h"

namespace qvt::poll {

std::vector<std::string> ports_of(const std::vector<DeviceSpec>& devices) {
    std::vector<std::string> ports;
    for (const DeviceSpec& d : devices) {
        // The first mention of a port fixes its place: devices on A, B, A give A, B.
        if (std::find(ports.begin(), ports.end(), d.port) == ports.end()) ports.push_back(d.port);
    }
    return ports;
}

StandOutcome run_stand(const PollPlan& plan, std::vector<PortStart> ports, RecordSink& sink,
                       const PollerEnvironment& env) {
    // The ports' runs hand their records over from threads of their own: one at a time.
    std::mutex sink_mutex;
    PollerEnvironment shared = env;
    shared.record = [&](const CycleRecord& record) {
        std::lock_guard lock(sink_mutex);
        sink.record(record);
    };
    shared.message = [&](const std::string& text) {
        std::lock_guard lock(sink_mutex);
        sink.message(text);
    };

    StandOutcome outcome;
    outcome.started = env.clock.wall_now();
    // Sized before a thread starts, because the threads write into these entries and growing the
    // vector later would move them.
    outcome.ports.resize(ports.size());
    for (std::size_t i = 0; i < ports.size(); ++i) {
        outcome.ports[i].port = ports[i].port;
        outcome.ports[i].unopened = ports[i].unopened;
    }
    // A port that could not be opened: one record per device of it, saying why.
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (ports[i].link) continue;
        PollResult& result = outcome.ports[i].result;
        result.port_failed = true;
        for (const DeviceSpec& device : plan.devices) {
            if (device.port != ports[i].port) continue;
            CycleRecord r;
            // Needs at least one service in the plan as soon as an unopened port has a device.
            r.service = plan.services.front();
            r.sent_at = env.clock.wall_now();
            r.read_at = r.sent_at;
            r.outcome = Outcome::port_error;
            r.send_error =
                open_failure_text(ports[i].port, ports[i].unopened.value_or(OpenFailure{}));
            r.port = ports[i].port;
            r.device = device.pair();
            ++result.cycles;
            shared.record(r);
        }
    }

    std::vector<PollPlan> per_port(ports.size(), plan);
    for (std::size_t i = 0; i < ports.size(); ++i) per_port[i].port = ports[i].port;
    // An exception leaving a thread's function would end the whole program, so it is caught here,
    // turned into a warning and charged to this port while the others go on. The port's result
    // then keeps its initial values apart from port_failed.
    auto poll_port = [&](std::size_t i) {
        try {
            outcome.ports[i].result = run_poll(per_port[i], std::move(ports[i].link), shared);
        } catch (const std::exception& e) {
            {
                std::lock_guard lock(sink_mutex);
                sink.warning(ports[i].port + ": " + exception_text(e));
            }
            outcome.ports[i].result.port_failed = true;
        }
    };
    // Counted before the runs start, since poll_port moves the links out of ports.
    const auto opened = std::count_if(ports.begin(), ports.end(),
                                      [](const PortStart& p) { return p.link != nullptr; });
    if (opened == 1) {
        // One port runs on the caller's thread.
        for (std::size_t i = 0; i < ports.size(); ++i) {
            if (ports[i].link) poll_port(i);
        }
    } else {
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < ports.size(); ++i) {
            if (ports[i].link) threads.emplace_back(poll_port, i);
        }
        // The threads use locals of this function by reference, and the totals below read their
        // results, so they must have ended by here. With no open port the list is empty.
        for (std::thread& t : threads) t.join();
    }
    outcome.ended = env.clock.wall_now();

    for (const PortOutcome& p : outcome.ports) {
        outcome.total.cycles += p.result.cycles;
        outcome.total.ok += p.result.ok;
        outcome.total.cut_short = outcome.total.cut_short || p.result.cut_short;
        outcome.total.port_failed = outcome.total.port_failed || p.result.port_failed;
        // The ports go through their rounds side by side, so the largest count is taken, not the
        // sum: ports with 10 and 8 rounds give 10.
        outcome.rounds = std::max(outcome.rounds, p.result.rounds);
    }
    return outcome;
}

}  // namespace qvt::poll
