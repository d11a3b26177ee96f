/*
 * Reads the command line into SimOptions, and works out for one reply which bytes are written to
 * the line and when. parse_options registers the options with CLI11, where a validator refuses a
 * bad value before a setter stores it, and then checks the rules that span several options. For a
 * reply, plan_transmissions takes a Fault, such as FaultDice::roll gives, alters the bytes with
 * shape_reply, places them in time and passes the writes through through_latency_timer. Only
 * FaultDice carries state from call to call, in its two random streams; a plan follows from its
 * arguments alone.
 */
#include "sim_options.h"

#include <algorithm>
#include <iterator>
#include <limits>

#include "cli/strict_command_line.h"

namespace qvt::sim {
namespace {

// Defaults and times in this text, such as 10 ms, 250 ms and 0-150 ms, are typed by hand and
// repeat SimOptions and the header's constants, so a change to one needs a change to the other.
constexpr std::string_view kUsage =
    R"(Usage: meter-sim [OPTION]...
A virtual metering device on a pseudo-terminal. Prints the terminal's path as the first
line of standard output, then answers requests on it until SIGINT or SIGTERM.
Each option is given at most once (--error once for each meter); numbers are decimal
digits alone (P, FLOW and PERCENT also take a fraction after a point: 0.25; PERCENT a sign).

  --sku N        the device's Sku, 0-255 (default 1)
  --adr N        the device's Adr, 0-255 (default 1)
  --meters SKU:ADR[,SKU:ADR...]
                 several meters on the one terminal, as on a shared line: each answers
                 only its own pair, with values of its own; a service 0 request sent to
                 0, 0 makes them all answer at once, and their replies collide (each
                 byte the AND of theirs, as on a line where a low level wins)
  --series       the meters in series on one line, as on a bench: every one sees the
                 line's one true flow (and temperature), each through its own --error
  --flow-file PATH
                 the line's true flow in l/h is the number in PATH (1200, 0.5, -300),
                 looked at every 10 ms and followed when it changes: the valve, 0 is
                 closed; 0 until a number was read; a file that is missing or holds no
                 number is reported and leaves the last flow (implies --series)
  --error SKU:ADR=FLOW:PERCENT[,FLOW:PERCENT...]
                 that meter's error curve, the flows increasing: it shows the true flow
                 x (1 + e/100), e linear between the points and constant outside, and
                 its volumes count what it shows; once for each meter
  --link PATH    also make a symlink PATH to the terminal (removed on exit)
  --delay MS     time from a request to its reply (default 10)
  --pace         a real line: the request is heard, and the reply sent, at the speed
                 the tool set (2.083 ms a byte at 4800 baud)
  --latency MS   hand the reply to the PC as a USB adapter with a latency timer of MS
                 does: in batches, every MS, the last byte up to MS late
  --no-reply     hear requests but never answer
  --bad-checksum send every reply with a wrong last byte
  --no-checksum  send every reply without its checksum byte: the header and payload alone
  --short-reply  send every reply one payload byte short, its checksum summed over what
                 is sent (a meter that miscounts its reply's length)
  --noise N      send N random bytes (0-255) just before every reply
  --repeat MS    send every reply again, MS after it ended (at the line's speed with
                 --pace; a meter beside it on the line answers after the copy)
  --collide SKU:ADR[,SKU:ADR...]
                 a second meter at each of these pairs of the line, with values of its
                 own: both answer every request to the pair, and their replies collide
  --split MS     send each reply in two halves, MS apart
  --late         reply after the 100 ms reply window (250 ms, or --delay if longer)
  --faults P     with probability P (0-1) a reply gets one random fault: no reply at all,
                 late, split with a 250 ms gap, 1-3 garbage bytes before it, one payload
                 byte short, no checksum, a wrong checksum, sent again 0-150 ms after it,
                 or a collision with a second meter at its pair
  --seed N       seed of the device's values and of the faults (default 1)
  --verbose      print each frame both ways with a timestamp on standard error, each
                 request numbered, each reply (and copy) with the request it answers
                 and the faults it got; on a bench line (--series, --flow-file, --error)
                 also the truth after each request for services 100 and 101 and at each
                 change of the line's flow: one 'truth SKU:ADR at S s: ...' line a meter
  --help         print this text and exit
  --version      print the version and exit

With --pace a request is heard when its last byte has crossed the line (12.5 ms for 6
bytes at 4800 baud); --delay counts from then.
The device answers requests for its own Sku and Adr, and service 0 sent to 0, 0.
The volumes count the flow each meter shows over real time exactly; service 101 shows the
exact volume's floor in 0.01 l.
Service 252 with C = 17 sets (W = 1) or clears (W = 0) the universal address, bit 5 of CW2.
)";

// The one grammar of every number (cli/strict_values.h); a probability also takes a fraction.
std::optional<std::uint64_t> read_integer(std::string_view text, std::uint64_t max) {
    return cli::read_integer(text, 0, max);
}

std::optional<double> read_probability(std::string_view text) {
    const auto value = cli::read_decimal(text);
    // Written as a negated range test so that a NaN, for which both comparisons are false, is
    // refused too.
    if (!value || !(*value >= 0.0 && *value <= 1.0)) return std::nullopt;
    return value;
}

// A value check as CLI11 runs it: an empty text passes, any other is why the value is refused;
// CLI11 puts the option's name in front.
template <typename Why>
CLI::Validator refuse_when(Why why) {
    // The validator outlives the call that built it, so it holds its own copy of `why`; a callable
    // passed here must capture by value whatever it needs, as integer_up_to does with `max`.
    return CLI::Validator([why](std::string& text) { return why(text); }, "");
}

CLI::Validator integer_up_to(std::uint64_t max) {
    return refuse_when([max](const std::string& text) -> std::string {
        if (read_integer(text, max)) return {};
        return cli::expected_integer(0, max, text);
    });
}

// Parses the value just for its exception, whose text becomes the refusal, and drops the result;
// the setter of --error parses the same text again. An exception that is not a
// std::invalid_argument passes through.
CLI::Validator meter_error() {
    return refuse_when([](const std::string& text) -> std::string {
        try {
            parse_meter_error(text);
            return {};
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
    });
}

CLI::Validator meter_list() {
    return refuse_when([](const std::string& text) -> std::string {
        try {
            parse_meter_list(text);
            return {};
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
    });
}

// One minute, the upper bound of --delay, --latency, --split and --repeat; as microseconds that is
// 60,000,000, so the sums in plan_transmissions stay far from overflow.
constexpr std::uint64_t kMaxMillis = 60'000;

}  // namespace

// The setters write into `options` through references while CLI11 parses, so the checks that
// compare options have to come after the parse, when all values are in place.
SimOptions parse_options(std::span<const std::string_view> args) {
    SimOptions options;
    CLI::App app;
    cli::make_strict(app);  // --help prints kUsage, which the manual page follows
    // A second value would silently replace the first: taken here, refused below.
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    // A whole number from 0 to `max`, handed to `set` once CLI11 has taken it.
    auto integer = [&](const std::string& name, std::uint64_t max, auto set) {
        // The check runs first, with the same text and `max`, so the optional that the setter
        // dereferences holds a value.
        return app
            .add_option_function<std::string>(
                name, [max, set](const std::string& text) { set(*read_integer(text, max)); })
            ->check(integer_up_to(max));
    };
    auto millis = [](std::uint64_t ms) { return Millis{static_cast<Millis::rep>(ms)}; };
    // The handles of --sku and --adr are kept to ask later whether they were given: the value
    // cannot tell, since --sku 1 equals the default.
    const CLI::Option* sku =
        integer("--sku", 255, [&](std::uint64_t v) { options.sku = static_cast<std::uint8_t>(v); });
    const CLI::Option* adr =
        integer("--adr", 255, [&](std::uint64_t v) { options.adr = static_cast<std::uint8_t>(v); });
    app.add_option_function<std::string>(
           "--meters", [&](const std::string& text) { options.meters = parse_meter_list(text); })
        ->check(meter_list());
    app.add_option_function<std::string>(
           "--collide", [&](const std::string& text) { options.twins = parse_meter_list(text); })
        ->check(meter_list());
    // An empty SimOptions::link means that no symlink is wanted, so an empty path would pass for
    // the option not being given.
    app.add_option("--link", options.link)->check(refuse_when([](const std::string& text) {
        return text.empty() ? std::string("empty path") : std::string();
    }));
    // line_settings takes an empty flow_file to mean that there is none, so an empty path is
    // refused here as well.
    app.add_option("--flow-file", options.flow_file)
        ->check(refuse_when([](const std::string& text) {
            return text.empty() ? std::string("empty path") : std::string();
        }));
    // Once for each meter with a curve: one value each time, all of them taken.
    CLI::Option* error = app.add_option_function<std::vector<std::string>>(
        "--error", [&](const std::vector<std::string>& texts) {
            for (const std::string& text : texts) options.errors.push_back(parse_meter_error(text));
        });
    // A vector option in CLI11 would by default also take the arguments after its value, and the
    // TakeLast default set above would keep just the last curve; these calls undo both.
    error->check(meter_error())
        ->type_size(1)
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    integer("--delay", kMaxMillis, [&](std::uint64_t v) { options.delay = millis(v); });
    integer("--latency", kMaxMillis, [&](std::uint64_t v) { options.latency = millis(v); });
    // --split and --repeat fill optionals, so 0 is not the same as leaving them out: --repeat 0
    // sends the copy as soon as the reply has ended.
    integer("--split", kMaxMillis, [&](std::uint64_t v) { options.split = millis(v); });
    integer("--repeat", kMaxMillis, [&](std::uint64_t v) { options.repeat = millis(v); });
    integer("--noise", 255, [&](std::uint64_t v) { options.noise = static_cast<std::size_t>(v); });
    integer("--seed", std::numeric_limits<std::uint64_t>::max(),
            [&](std::uint64_t v) { options.seed = v; });
    app.add_option_function<std::string>(
           "--faults", [&](const std::string& text) { options.faults = *read_probability(text); })
        ->check(refuse_when([](const std::string& text) -> std::string {
            if (read_probability(text)) return {};
            return "expected a probability from 0 to 1, got '" + text + "'";
        }));
    app.add_flag("--pace", options.pace);
    app.add_flag("--no-reply", options.no_reply);
    app.add_flag("--bad-checksum", options.bad_checksum);
    app.add_flag("--no-checksum", options.no_checksum);
    app.add_flag("--short-reply", options.short_reply);
    app.add_flag("--late", options.late);
    app.add_flag("--series", options.series);
    app.add_flag("--verbose", options.verbose);
    app.add_flag("-h,--help", options.help);
    app.add_flag("--version", options.version);

    // "--link=" is no value at all, as CLI11 reads it.
    cli::parse_strictly(app, args, cli::EmptyAfterEquals::missing_value);
    // --error is given once for each meter with a curve; every other option once at most.
    constexpr std::string_view kListOptions[] = {"--error"};
    cli::refuse_repeats(app, kListOptions);

    // meters_on_line uses sku and adr only when `meters` is empty, so beside --meters they would
    // have no effect.
    if (!options.meters.empty() && (sku->count() > 0 || adr->count() > 0)) {
        throw UsageError("--meters cannot be combined with --sku or --adr");
    }
    // This covers the two options alone. --no-checksum can still meet a random
    // Fault::bad_checksum, and shape_reply then raises the last byte that is left.
    if (options.bad_checksum && options.no_checksum) {
        throw UsageError("--bad-checksum cannot be combined with --no-checksum");
    }
    // Looks in `meters`, or at the single pair, and not in meters_on_line, which already includes
    // the twins and so would find every one of them. With no --meters, --sku or --adr, only 1:1
    // passes.
    for (const MeterAddress& twin : options.twins) {
        const bool on_line = options.meters.empty()
                                 ? twin == MeterAddress{options.sku, options.adr}
                                 : std::find(options.meters.begin(), options.meters.end(), twin) !=
                                       options.meters.end();
        if (!on_line) {
            throw UsageError("--collide: " + std::to_string(twin.sku) + ":" +
                             std::to_string(twin.adr) + " is not a meter of this line");
        }
    }
    // Runs after the twins are checked: meters_on_line adds them to the list, but by now each
    // repeats a meter's pair, so they let no further pair through.
    for (auto it = options.errors.begin(); it != options.errors.end(); ++it) {
        const MeterAddress meter{it->sku, it->adr};
        const std::string name = std::to_string(meter.sku) + ":" + std::to_string(meter.adr);
        const auto line = meters_on_line(options);
        if (std::find(line.begin(), line.end(), meter) == line.end()) {
            throw UsageError("--error: " + name + " is not a meter of this line");
        }
        // Searches only the curves before this one, as the whole list would match the curve
        // itself. With 1:1, 2:1, 1:1 the third is refused.
        if (std::any_of(options.errors.begin(), it, [&](const MeterError& earlier) {
                return earlier.sku == it->sku && earlier.adr == it->adr;
            })) {
            throw UsageError("--error: meter " + name + " given twice");
        }
    }
    return options;
}

std::string_view usage_text() {
    return kUsage;
}

// Twins go at the end, so --collide leaves the meters' positions as they were, and a twin's pair
// is in the list more than once: meters 1:1, 2:1 with twin 2:1 give 1:1, 2:1, 2:1.
std::vector<MeterAddress> meters_on_line(const SimOptions& options) {
    std::vector<MeterAddress> line = options.meters;
    if (line.empty()) line.push_back({options.sku, options.adr});
    line.insert(line.end(), options.twins.begin(), options.twins.end());
    return line;
}

LineSettings line_settings(const SimOptions& options) {
    // parse_options does not set `series` for --flow-file, so the presence of a file is handed
    // over as a value of its own.
    return LineSettings{options.seed, options.series, !options.flow_file.empty(), options.errors};
}

std::string_view fault_name(Fault fault) {
    // There is no default label, so a compiler that checks switches over enums can warn when a new
    // Fault has no name here.
    switch (fault) {
        case Fault::none:
            return "none";
        case Fault::no_reply:
            return "no reply";
        case Fault::late:
            return "late";
        case Fault::split:
            return "split";
        case Fault::garbage:
            return "garbage";
        case Fault::short_reply:
            return "short reply";
        case Fault::no_checksum:
            return "no checksum";
        case Fault::bad_checksum:
            return "bad checksum";
        case Fault::repeat:
            return "repeat";
        case Fault::collision:
            return "collision";
    }
    // Reached only by a value that is none of the enumerators.
    return "?";
}

// Its own stream, apart from the device's values, so turning faults on changes no reading.
FaultDice::FaultDice(std::uint64_t seed)
    : rng_(seed ^ 0x9E3779B97F4A7C15ULL), noise_rng_(seed ^ 0xD1B54A32D192ED03ULL) {}

// Takes one number from the stream when there is no fault and two when there is. garbage and
// repeat_gap draw from the same stream, so a change in the order or number of these calls changes
// every later fault of a seed.
Fault FaultDice::roll(double probability) {
    // Keeps the top 53 of 64 bits, as many as a double holds exactly, and scales them to at least
    // 0 and below 1. So probability 0 never gives a fault and 1 always does.
    const double draw = static_cast<double>(rng_() >> 11) * 0x1.0p-53;
    if (!(draw < probability)) return Fault::none;
    constexpr Fault kinds[] = {Fault::no_reply,     Fault::late,        Fault::split,
                               Fault::garbage,      Fault::short_reply, Fault::no_checksum,
                               Fault::bad_checksum, Fault::repeat,      Fault::collision};
    // The order of `kinds` decides which fault a seed gives, and a Fault missing from it is never
    // rolled.
    return kinds[rng_() % std::size(kinds)];
}

std::vector<std::uint8_t> FaultDice::garbage() {
    // The remainder is 0 to 2, so there are 1 to 3 bytes; each then takes the low 8 bits of a draw
    // of its own.
    std::vector<std::uint8_t> bytes(1 + rng_() % 3);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng_());
    return bytes;
}

Millis FaultDice::repeat_gap() {
    // The + 1 makes the longest gap possible: a remainder of 151 runs from 0 to 150 ms.
    return Millis{static_cast<Millis::rep>(rng_() % (kFaultRepeatGapMax.count() + 1))};
}

std::vector<std::uint8_t> FaultDice::noise(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(noise_rng_());
    return bytes;
}

// The order of the steps matters: shortening writes a new checksum into the last byte, so it must
// come before the checksum is dropped or spoilt.
Frame shape_reply(Frame reply, const SimOptions& options, Fault fault) {
    constexpr std::size_t kHeaderAndChecksum = 6;
    // Applies only to a reply with payload. Of 8 bytes, the old checksum is dropped and the last
    // payload byte is overwritten with the sum of the 6 before it, which leaves 7.
    if ((options.short_reply || fault == Fault::short_reply) && reply.size() > kHeaderAndChecksum) {
        reply.pop_back();
        reply.back() = calculate_checksum(std::span(reply).first(reply.size() - 1));
    }
    if ((options.no_checksum || fault == Fault::no_checksum) && !reply.empty()) reply.pop_back();
    if ((options.bad_checksum || fault == Fault::bad_checksum) && !reply.empty()) {
        // The cast wraps 255 to 0, so the byte differs from the right one whatever its value.
        reply.back() = static_cast<std::uint8_t>(reply.back() + 1);
    }
    return reply;
}

std::vector<Transmission> plan_transmissions(Frame reply, const SimOptions& options, Fault fault,
                                             std::span<const std::uint8_t> noise,
                                             std::size_t request_bytes) {
    // An empty plan means silence: the noise is not sent either.
    if (options.no_reply || fault == Fault::no_reply || reply.empty()) return {};
    const Frame sent = shape_reply(std::move(reply), options, fault);

    Micros start = options.delay;
    // The larger of the two, not their sum: a delay of 10 ms becomes 250 ms, one of 400 ms stays.
    if (options.late || fault == Fault::late) start = std::max<Micros>(start, kLateDelay);
    // Added after the late minimum, since the delay counts from the end of the request: 6 bytes at
    // 4800 baud take 12.5 ms, so a 10 ms delay starts the reply at 22.5 ms.
    if (options.pace) start += line_time(request_bytes, options.baud);

    std::optional<Micros> gap = options.split;
    // The fault can only widen the gap of --split: 50 ms becomes 250 ms, 300 ms stays.
    if (fault == Fault::split) gap = std::max<Micros>(gap.value_or(Micros{0}), kFaultSplitGap);

    std::optional<Micros> repeat = options.repeat;
    // Nothing is drawn here, so a gap from FaultDice::repeat_gap takes effect only if it comes in
    // as options.repeat.
    if (fault == Fault::repeat && !repeat) repeat = kFaultRepeatGapMax;

    std::vector<Transmission> plan;
    // One transmission from `at`, in two halves with a split; returns when its last byte ended.
    auto transmit = [&](std::vector<std::uint8_t> bytes, Micros at, bool copy) {
        std::vector<std::vector<std::uint8_t>> parts;
        // A single byte cannot be halved and goes out whole. An odd count puts the extra byte in
        // the second half: 7 bytes split into 3 and 4.
        if (gap && bytes.size() >= 2) {
            const auto half = bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2);
            parts.emplace_back(bytes.begin(), half);
            parts.emplace_back(half, bytes.end());
        } else {
            parts.push_back(std::move(bytes));
        }
        // An index and not a pointer, because push_back may move the elements of `plan`.
        const std::size_t first = plan.size();
        for (std::size_t p = 0; p < parts.size(); ++p) {
            // With pacing `at` has already moved to the end of the first half, so the gap is
            // silence between the halves, not the distance between their starts.
            if (p > 0) at += *gap;
            if (options.pace) {
                // Each byte is written when its stop bit would have ended.
                for (std::size_t k = 0; k < parts[p].size(); ++k) {
                    // Each time is counted from the start of the part, so rounding does not add
                    // up: at 4800 baud one byte is cut to 2083 us, and six of those make 12498 us
                    // instead of 12500.
                    plan.push_back({at + line_time(k + 1, options.baud), {parts[p][k]}});
                }
                at += line_time(parts[p].size(), options.baud);
            } else {
                // Without pacing a write takes no time: `at` stays, and a repeat counts from the
                // moment of the write.
                plan.push_back({at, std::move(parts[p])});
            }
        }
        // Pacing makes one write for each byte, and only the first of them is marked. With no
        // bytes it makes none, hence the test.
        if (plan.size() > first) plan[first].copy = copy;
        return at;
    };

    std::vector<std::uint8_t> first(noise.begin(), noise.end());
    // Noise and reply form one transmission, so no gap comes between them and a split halves the
    // sum: 2 noise bytes and a reply of 7 go out as 4 and 5.
    first.insert(first.end(), sent.begin(), sent.end());
    const Micros ended = transmit(std::move(first), start, false);
    if (repeat) transmit(sent, ended + *repeat, true);
    return through_latency_timer(std::move(plan), options.latency);
}

// `plan` must be in order of time: its last write places the ticks, and only the newest batch is
// checked for a matching tick. With 16 ms and writes at 10 and 20 ms, the ticks fall at 20 and 36
// ms; the first write leaves at 20, the second at 36.
std::vector<Transmission> through_latency_timer(std::vector<Transmission> plan, Millis latency) {
    // Also keeps a period of zero away from the division below.
    if (latency.count() <= 0 || plan.empty()) return plan;
    const Micros period = latency;
    // Ticks at last + period - m * period; a byte leaves at the first tick after it came.
    const Micros last_tick = plan.back().at + period;
    std::vector<Transmission> batches;
    for (auto& t : plan) {
        // The microsecond taken off sends a write that falls exactly on a tick to the next one;
        // without it the last write would not wait at all.
        const auto m = (last_tick - t.at - Micros{1}) / period;  // ticks strictly after t.at
        const Micros tick = last_tick - m * period;
        if (!batches.empty() && batches.back().at == tick) {
            batches.back().bytes.insert(batches.back().bytes.end(), t.bytes.begin(), t.bytes.end());
            // A copy may start in a batch that still holds the end of the reply; the whole batch
            // then carries the mark.
            batches.back().copy = batches.back().copy || t.copy;
        } else {
            batches.push_back({tick, std::move(t.bytes), t.copy});
        }
    }
    return batches;
}

}  // namespace qvt::sim
