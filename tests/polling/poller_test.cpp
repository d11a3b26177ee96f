// The poller on a clock of the test's own and a scripted line: the schedule, overruns, late
// replies, a port that fails and comes back, the duration and a stop, without real time.
#include "polling/poller.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace qvt;
using namespace qvt::poll;
using std::chrono::milliseconds;

constexpr int kNone = -1;       // the meter does not answer
constexpr int kPortFails = -2;  // the write fails: the adapter was pulled out

// Time that moves only when the poller waits.
struct FakeTime {
    Steady::time_point start{std::chrono::hours(1)};
    Steady::time_point now = start;
    std::optional<Steady::time_point> stop_at;
    int waits = 0;

    long long ms(Steady::time_point t) const {
        return std::chrono::duration_cast<milliseconds>(t - start).count();
    }

    PollClock clock() {
        PollClock c;
        c.now = [this] { return now; };
        c.wall_now = [this] {
            return SystemTime(std::chrono::duration_cast<SystemTime::duration>(now - start));
        };
        c.sleep_until = [this](Steady::time_point t) { now = std::max(now, t); };
        c.wait_until = [this](Steady::time_point t) {
            ++waits;
            if (stop_at && *stop_at <= t) {
                now = std::max(now, *stop_at);
                return true;
            }
            now = std::max(now, t);
            return false;
        };
        c.stop_requested = [this] { return stop_at && *stop_at <= now; };
        return c;
    }
};

// The meter answers request k after delays[k] ms with a reply that answers it (service 100
// from 1:1 to 1:1); what arrives is there for the reading from then on. A real meter's
// reply is whole no sooner than about 35 ms after the request began at 4800 baud, so the
// replies that count come later than that.
class ScriptedLink : public PollLink {
  public:
    ScriptedLink(FakeTime& time, std::deque<int>& delays) : time_(time), delays_(delays) {}

    void discard_input() override {
        std::erase_if(arrivals_, [&](const Arrival& a) { return a.at <= time_.now; });
    }
    void write_all(std::span<const std::uint8_t>) override {
        const int delay = delays_.empty() ? 0 : delays_.front();
        if (!delays_.empty()) delays_.pop_front();
        if (delay == kPortFails)
            throw PortError(std::make_error_code(std::errc::io_error), "Input/output error");
        if (delay == kNone) return;
        // The flow value tells the replies apart: it is the request's number.
        const auto n = static_cast<std::uint8_t>(++requests_);
        std::vector<std::uint8_t> reply{1, 1, 1, 1, 100, n, 0, 0, 0, 0x2B};
        reply.push_back(calculate_checksum(reply));
        arrivals_.push_back({time_.now + milliseconds(delay), std::move(reply)});
    }
    std::vector<std::uint8_t> read_waiting() override {
        std::vector<std::uint8_t> out;
        std::erase_if(arrivals_, [&](const Arrival& a) {
            if (a.at > time_.now) return false;
            out.insert(out.end(), a.bytes.begin(), a.bytes.end());
            return true;
        });
        return out;
    }
    void close() override {}

  private:
    struct Arrival {
        Steady::time_point at;
        std::vector<std::uint8_t> bytes;
    };
    FakeTime& time_;
    std::deque<int>& delays_;
    std::deque<Arrival> arrivals_;
    int requests_ = 0;
};

TEST(Poller, ScheduleOverrunsLateRepliesReconnectionAndStop) {
    struct Row {
        const char* name;
        long long interval_ms;
        std::optional<std::uint64_t> count;
        std::optional<long long> duration_ms;
        std::vector<int> delays;              // per request, in order
        std::optional<long long> back_at_ms;  // the port opens again from then on
        std::optional<long long> stop_ms;
        std::vector<std::string> expected;  // "outcome@ms (flow)" of each record
        bool cut_short = false;
    };
    const std::vector<Row> rows = {
        // The line settles 300 ms before the first request; then round k at k x interval,
        // never drifting however long the cycles take.
        {"fixed schedule",
         1000,
         3,
         {},
         {40, 40, 40},
         {},
         {},
         {"ok@300 1", "ok@1000 2", "ok@2000 3"}},
        // An overrun: the next round at once, the missed slots skipped. After a cycle without
        // its reply the line settles (300 ms) first.
        {"overrun",
         100,
         4,
         {},
         {40, kNone, 40, 40},
         {},
         {},
         {"ok@300 1", "no_reply@400", "ok@800 2", "ok@900 3"}},
        // Replies 250 ms late are never credited to a later request: each is dropped while
        // the line settles.
        {"late replies",
         0,
         3,
         {},
         {250, 250, 250},
         {},
         {},
         {"no_reply@300", "no_reply@1000", "no_reply@1700"}},
        // A reply just inside its window counts; one just after it does not, and as it comes
        // while the line settles, the line is given another quiet spell before request 3.
        {"edge of the window",
         0,
         3,
         {},
         {99, 101, 40},
         {},
         {},
         {"ok@300 1", "no_reply@400", "ok@1100 3"}},
        // The port fails; rounds go on as 'disconnected', on slots no closer than the
        // attempts to reopen it (one a second), until it opens again; the line reopened
        // settles first, and the schedule goes on from the slot the reopening fell on.
        {"reconnect",
         500,
         6,
         {},
         {40, kPortFails, 40, 40, 40},
         2000,
         {},
         {"ok@300 1", "port_error@500", "disconnected@1500", "ok@2800 1", "ok@3000 2",
          "ok@3500 3"}},
        // No round starts after the duration.
        {"duration", 400, {}, 1000, {40, 40, 40, 40}, {}, {}, {"ok@300 1", "ok@400 2", "ok@800 3"}},
        // A stop between rounds: the run ends before its count, and says so.
        {"stopped", 1000, 10, {}, {40, 40, 40}, {}, 1500, {"ok@300 1", "ok@1000 2"}, true},
        // Without a count or duration a stop is the run's normal end.
        {"stopped, endless",
         1000,
         {},
         {},
         {40, 40, 40},
         {},
         1500,
         {"ok@300 1", "ok@1000 2"},
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeTime time;
        if (row.stop_ms) time.stop_at = time.start + milliseconds(*row.stop_ms);
        const PollClock clock = time.clock();
        std::deque<int> delays(row.delays.begin(), row.delays.end());

        PollPlan options;
        options.port = "scripted";
        options.services = {100};
        options.interval = milliseconds(row.interval_ms);
        options.count = row.count;
        if (row.duration_ms) options.duration = milliseconds(*row.duration_ms);
        options.reconnect = true;

        std::vector<std::string> seen;
        bool refused = false;  // the last attempt to reopen failed
        PollerEnvironment env;
        env.clock = clock;
        env.open_port = [&](const std::string&) -> std::unique_ptr<PollLink> {
            refused = !row.back_at_ms || time.now < time.start + milliseconds(*row.back_at_ms);
            if (refused) {
                throw PortError(std::make_error_code(std::errc::no_such_file_or_directory),
                                "No such file or directory");
            }
            return std::make_unique<ScriptedLink>(time, delays);
        };
        env.record = [&](const CycleRecord& r) {
            // A cycle that finds the port away says why the last attempt to reopen it failed.
            if (r.outcome == Outcome::disconnected && refused) {
                EXPECT_EQ(r.send_error, "cannot reopen scripted: No such file or directory");
            }
            std::string s =
                std::string(outcome_word(r.outcome)) + "@" +
                std::to_string(
                    std::chrono::duration_cast<milliseconds>(r.sent_at.time_since_epoch()).count());
            if (r.outcome == Outcome::ok) s += " " + std::to_string(r.reply_bytes.at(5));
            seen.push_back(s);
        };
        env.message = [](const std::string&) {};

        const PollResult result =
            run_poll(options, std::make_unique<ScriptedLink>(time, delays), env);
        EXPECT_EQ(seen, row.expected);
        EXPECT_EQ(result.cycles, row.expected.size());
        EXPECT_EQ(result.cut_short, row.cut_short);
    }
}

// What the line brings after one request, each piece at its own time after the write
// began: a copy of an earlier reply that crossed the line before the meter could have heard
// the request, a pseudo-terminal's instant delivery, a slow meter and a wider window.
class TimedLink : public PollLink {
  public:
    struct Piece {
        int at_ms;
        std::vector<std::uint8_t> bytes;
    };
    TimedLink(FakeTime& time, std::vector<Piece> pieces)
        : time_(time), pieces_(std::move(pieces)) {}
    void discard_input() override {}
    void write_all(std::span<const std::uint8_t>) override { written_ = time_.now; }
    std::vector<std::uint8_t> read_waiting() override {
        std::vector<std::uint8_t> out;
        std::erase_if(pieces_, [&](const Piece& p) {
            if (written_ + milliseconds(p.at_ms) > time_.now) return false;
            out.insert(out.end(), p.bytes.begin(), p.bytes.end());
            return true;
        });
        return out;
    }
    void close() override {}

  private:
    FakeTime& time_;
    std::vector<Piece> pieces_;
    Steady::time_point written_{};
};

// A reply of service 100 from 1:1 to 1:1 whose flow count is `n`, split into pieces that
// arrive from `from_ms` on, one byte every `every_ms` (0: all at once).
std::vector<TimedLink::Piece> reply_arriving(std::uint8_t n, int from_ms, double every_ms) {
    std::vector<std::uint8_t> reply{1, 1, 1, 1, 100, n, 0, 0, 0, 0x2B};
    reply.push_back(calculate_checksum(reply));
    if (every_ms == 0) return {{from_ms, reply}};
    std::vector<TimedLink::Piece> pieces;
    for (std::size_t i = 0; i < reply.size(); ++i) {
        pieces.push_back(
            {from_ms + static_cast<int>(every_ms * static_cast<double>(i)), {reply[i]}});
    }
    return pieces;
}

TEST(Poller, ACopyTooEarlyToBeTheAnswerAndTheReplyWindow) {
    struct Row {
        const char* name;
        std::vector<TimedLink::Piece> pieces;
        long long window_ms;
        const char* outcome;
    };
    auto both = [](std::vector<TimedLink::Piece> a, const std::vector<TimedLink::Piece>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const double byte_ms = 10.0 * 1000 / 4800;  // 2.08 ms a byte at 4800 baud
    const std::vector<Row> rows = {
        // At line speed from 2 ms on, whole at 23 ms: sent before the request (12.5 ms on the
        // line) could have been heard, so an earlier reply's copy.
        {"copy at line speed", reply_arriving(7, 2, byte_ms), 100, "early_reply"},
        // The meter's answer at line speed after hearing the request: whole at about 50 ms.
        {"answer at line speed", reply_arriving(7, 28, byte_ms), 100, "ok"},
        // A line that delivers faster than 4800 baud allows (a pseudo-terminal) says nothing
        // of when the meter sent: not judged.
        {"all at once", reply_arriving(7, 1, 0), 100, "ok"},
        // The copy, then the answer: two whole frames, and no telling which answers.
        {"copy then answer", both(reply_arriving(7, 2, byte_ms), reply_arriving(8, 40, byte_ms)),
         100, "repeated_reply"},
        // A slow meter: outside the meter's own window, inside a wider one.
        {"slow meter", reply_arriving(7, 120, byte_ms), 100, "no_reply"},
        {"slow meter, wider window", reply_arriving(7, 120, byte_ms), 200, "ok"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeTime time;
        const PollClock clock = time.clock();
        CycleTiming timing;
        timing.settle = milliseconds(0);
        timing.settle_limit = milliseconds(0);
        timing.reply_window = milliseconds(row.window_ms);
        MeterLine line(std::make_unique<TimedLink>(time, row.pieces), clock, timing);
        const CycleRecord r = line.cycle(100, FieldTexts{});
        EXPECT_EQ(outcome_word(r.outcome), row.outcome) << r.detail;
        EXPECT_EQ(r.reply.header.has_value(), r.outcome == Outcome::ok);
    }
}

}  // namespace
