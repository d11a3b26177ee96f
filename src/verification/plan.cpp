/*
 * Turns the TOML text of a plan into a Plan, or stops at the first problem with a PlanError, so
 * that no half-read plan gets out. read_plan loads the file up to a size limit and hands its text
 * to parse_plan, which refuses unknown keys and reads the plan's own keys before its points, since
 * a point falls back on the plan's MPE and is checked against its zero flow. Reader checks single
 * values; its number and word lookups return nullopt for an absent key and leave the caller to
 * take a default or refuse. read_point then checks a point's values against one another.
 */
#include "verification/plan.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <sstream>

#include <toml++/toml.h>

#include "platform/os_error.h"
#include "verification/arithmetic.h"

namespace qvt::verify {

namespace {

// Applied by read_plan alone, whose message spells the limit out as 1 MiB; change the two
// together.
constexpr std::size_t kMaxPlanBytes = 1 << 20;
constexpr std::size_t kMaxNameBytes = 200;
constexpr double kMaxMpePercent = 50;
constexpr double kMaxReferenceUncertaintyPercent = 10;
constexpr int kMaxRepeats = 100;
constexpr int kMaxRetries = 10;
// An hour: a valve that needs longer than that to open or close has not answered.
constexpr double kMaxValveTimeoutS = 3600;

// A key must stand in these lists as well as be read below: one that is read but not listed would
// be refused as unknown.
constexpr std::array kPlanKeys{"name",          "method",          "register",
                               "mpe_percent",   "decision",        "reference_uncertainty_percent",
                               "zero_flow_l_h", "valve_timeout_s", "point"};
constexpr std::array kPointKeys{"flow_l_h", "volume_l", "flow_tolerance_percent",
                                "repeats",  "retries",  "mpe_percent"};

// A number as a person reads it: the shortest form that gives the value back; a whole
// floating-point value keeps its ".0" so that it is not taken for an integer.
std::string number_text(double value, bool floating) {
    char buf[64];
    // Without a format or precision, to_chars writes the shortest text that reads back as the same
    // double, whatever the locale. That takes far fewer than 64 characters, so the result's error
    // code needs no look.
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    std::string text(buf, r.ptr);
    // 10.0 comes out of to_chars as "10" and becomes "10.0"; 1e+30 has its "e" and stays. The
    // isfinite test keeps ".0" off "inf", which TOML allows as a value.
    if (floating && std::isfinite(value) && text.find_first_of(".e") == std::string::npos) {
        text += ".0";
    }
    return text;
}

// What the file holds at a key, for "got ...": the value of a scalar, the kind of the rest.
std::string got_text(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: {
            std::string text = "\"";
            text += node.as_string()->get();
            return text + "\"";
        }
        case toml::node_type::integer:
            return std::to_string(node.as_integer()->get());
        case toml::node_type::floating_point:
            return number_text(node.as_floating_point()->get(), true);
        case toml::node_type::boolean:
            return node.as_boolean()->get() ? "true" : "false";
        case toml::node_type::table:
            return "a table";
        case toml::node_type::array:
            return "an array";
        default:
            return "a date or time";
    }
}

std::string key_list(std::span<const char* const> keys) {
    std::string text;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // The first key is tested before the last, so a single key gets no " or " in front: one
        // key gives "a", three give "a, b or c".
        text += i == 0 ? "" : i + 1 == keys.size() ? " or " : ", ";
        text += keys[i];
    }
    return text;
}

// Looks values up in a table and words every refusal alike. It holds only a view of the source
// name, so that text must outlive the reader.
class Reader {
  public:
    explicit Reader(std::string_view source) : source_(source) {}

    // An absent line or an empty key drops out of the message with its colon. Because this never
    // returns, callers may use a value right after their check, and word() can end in a refusal
    // without a return.
    [[noreturn]] void fail(std::optional<std::uint32_t> line, std::string_view key,
                           std::string_view what) const {
        std::string message(source_);
        // toml++ counts lines from 1; a 0 means that the node has no position in the text.
        if (line && *line > 0) {
            message += ":" + std::to_string(*line);
        }
        message += ": ";
        if (!key.empty()) {
            message += std::string(key) + ": ";
        }
        message += what;
        throw PlanError(message);
    }

    [[noreturn]] void fail_at(const toml::node& node, std::string_view key,
                              std::string_view expected) const {
        fail(node.source().begin.line, key,
             "expected " + std::string(expected) + ", got " + got_text(node));
    }

    void refuse_unknown_keys(const toml::table& table, std::span<const char* const> known,
                             std::string_view where) const {
        // Without this check a misspelt optional key would go unnoticed and its default be used:
        // "repeat = 3" would run the point once. Tables inside this one are not entered;
        // read_point makes the same check for each point.
        for (auto&& [key, node] : table) {
            bool found = false;
            for (const char* k : known) {
                found = found || key.str() == k;
            }
            if (!found) {
                fail(key.source().begin.line, key.str(),
                     "unknown key; " + std::string(where) + " takes " + key_list(known));
            }
        }
    }

    // A number of the file (an integer or a floating-point value) that `admits` takes.
    template <typename Admits>
    std::optional<double> number(const toml::table& table, std::string_view key,
                                 std::string_view expected, Admits admits) const {
        const toml::node* node = table.get(key);
        if (node == nullptr) {
            return std::nullopt;
        }
        std::optional<double> value;
        if (const auto* i = node->as_integer()) {
            value = static_cast<double>(i->get());
        } else if (const auto* f = node->as_floating_point()) {
            value = f->get();
        }
        // A value of another type leaves the optional empty, which must be tested before it is
        // read. TOML also allows inf and nan, and inf would pass a test such as v > 0, so
        // finiteness is asked before admits.
        if (!value || !std::isfinite(*value) || !admits(*value)) {
            fail_at(*node, key, expected);
        }
        return value;
    }

    std::optional<int> whole_number(const toml::table& table, std::string_view key, int min,
                                    int max) const {
        const toml::node* node = table.get(key);
        if (node == nullptr) {
            return std::nullopt;
        }
        const auto* i = node->as_integer();
        // The range is compared in the file's 64 bits, before the cast to int: 4294967297 could
        // otherwise narrow to 1. A floating-point value is refused even when it is whole, such as
        // 2.0.
        if (i == nullptr || i->get() < min || i->get() > max) {
            fail_at(*node, key,
                    "a whole number from " + std::to_string(min) + " to " + std::to_string(max));
        }
        return static_cast<int>(i->get());
    }

    // One of the words `names` (in the order of the enumeration's values).
    template <typename Enum, std::size_t N>
    std::optional<Enum> word(const toml::table& table, std::string_view key,
                             const std::array<const char*, N>& names) const {
        const toml::node* node = table.get(key);
        if (node == nullptr) {
            return std::nullopt;
        }
        std::string expected;
        for (std::size_t i = 0; i < N; ++i) {
            expected += i == 0 ? "\"" : i + 1 == N ? " or \"" : ", \"";
            expected += names[i];
            expected += "\"";
        }
        if (const auto* s = node->as_string()) {
            for (std::size_t i = 0; i < N; ++i) {
                // The match is exact, letter case included, so "Flying" is refused. The index
                // found becomes the enumeration's value, which is why the order of the names
                // matters.
                if (s->get() == names[i]) {
                    return static_cast<Enum>(i);
                }
            }
        }
        fail_at(*node, key, expected);
    }

    std::string name(const toml::table& table) const {
        const toml::node* node = table.get("name");
        if (node == nullptr) {
            fail(std::nullopt, "name", "missing; a plan needs its name, as a text");
        }
        const auto* s = node->as_string();
        // The null test comes first because the others read the string. The size counts bytes of
        // UTF-8, so a letter outside ASCII takes more than one of the 200.
        bool clean = s != nullptr && !s->get().empty() && s->get().size() <= kMaxNameBytes;
        if (clean) {
            // Unsigned, so that the bytes of non-ASCII letters count as 0x80 and above and pass;
            // as a signed char they would be negative and fall below 0x20.
            for (unsigned char c : s->get()) {
                clean = clean && c >= 0x20 && c != 0x7F;
            }
        }
        if (!clean) {
            fail_at(*node, "name",
                    "a text of 1 to " + std::to_string(kMaxNameBytes) +
                        " bytes without control characters");
        }
        return s->get();
    }

  private:
    std::string_view source_;
};

std::string mpe_expected() {
    return "a number above 0 and at most " + number_text(kMaxMpePercent, false);
}

// Used for the plan's MPE and for a point's own; mpe_expected words the same limits, so the two
// must agree.
bool valid_mpe(double v) {
    return v > 0 && v <= kMaxMpePercent;
}

PlanPoint read_point(const Reader& reader, const toml::table& table, std::optional<double> plan_mpe,
                     double zero_flow_l_h) {
    reader.refuse_unknown_keys(table, kPointKeys, "a [[point]]");
    PlanPoint point;
    point.line = static_cast<int>(table.source().begin.line);
    const auto above_zero = [](double v) { return v > 0; };
    const auto flow = reader.number(table, "flow_l_h", "a number above 0", above_zero);
    if (!flow) {
        reader.fail(table.source().begin.line, "flow_l_h", "missing; every [[point]] needs it");
    }
    const auto volume = reader.number(table, "volume_l", "a number above 0", above_zero);
    if (!volume) {
        reader.fail(table.source().begin.line, "volume_l", "missing; every [[point]] needs it");
    }
    point.flow_l_h = *flow;
    point.volume_l = *volume;
    // The default is the one PlanPoint is built with. Staying below 100 keeps the low end of the
    // tolerance, worked out further down, above zero.
    point.flow_tolerance_percent =
        reader
            .number(table, "flow_tolerance_percent", "a number above 0 and below 100",
                    [](double v) { return v > 0 && v < 100; })
            .value_or(point.flow_tolerance_percent);
    point.repeats = reader.whole_number(table, "repeats", 1, kMaxRepeats).value_or(1);
    // Unlike repeats, retries may be 0: a voided run is then not run again.
    point.retries = reader.whole_number(table, "retries", 0, kMaxRetries).value_or(1);
    const auto own_mpe = reader.number(table, "mpe_percent", mpe_expected(), valid_mpe);
    if (!own_mpe && !plan_mpe) {
        reader.fail(table.source().begin.line, "mpe_percent",
                    "missing; give it in the [[point]] or once for all points");
    }
    // A point's own MPE wins over the plan's. The inner 0 is never taken, since the check above
    // has refused a point with neither.
    point.mpe_percent = own_mpe.value_or(plan_mpe.value_or(0));

    // If the tolerance reached down to the zero flow, a flow it admits would also count as a
    // stopped line. With 10 % and a zero flow of 1 l/h, a point of 100 l/h reaches down to 90 and
    // passes, while one of 1.1 l/h reaches 0.99 and is refused. The method makes no difference
    // here.
    const double lowest = point.flow_l_h * (1 - point.flow_tolerance_percent / 100);
    if (lowest <= zero_flow_l_h) {
        reader.fail(table.get("flow_l_h")->source().begin.line, "flow_l_h",
                    "expected a flow whose low end of tolerance (" +
                        number_text(point.flow_tolerance_percent, false) +
                        " %) is above zero_flow_l_h = " + number_text(zero_flow_l_h, false) +
                        ", got " + number_text(point.flow_l_h, false));
    }
    // Needs the MPE settled above: the smaller it is, the more volume the point must pass. A
    // volume exactly at the least is accepted.
    const double least = minimum_volume_l(point.mpe_percent);
    if (point.volume_l < least) {
        // Rounded up to the register's step, so that the figure named is enough.
        const double shown = std::ceil(least / kRegisterResolutionL) * kRegisterResolutionL;
        reader.fail(table.get("volume_l")->source().begin.line, "volume_l",
                    "expected at least " + number_text(shown, false) +
                        " L, for the registers' 0.01 L to decide at mpe_percent = " +
                        number_text(point.mpe_percent, false) + ", got " +
                        number_text(point.volume_l, false));
    }
    return point;
}

}  // namespace

Plan parse_plan(std::string_view text, std::string_view source) {
    const Reader reader(source);
    toml::table root;
    // The parser's own exception is turned into a PlanError, the one type the callers are told of.
    // As fail does not return, root is filled once the try block is past.
    try {
        root = toml::parse(text, source);
    } catch (const toml::parse_error& error) {
        reader.fail(error.source().begin.line, "",
                    "not a TOML file: " + std::string(error.description()));
    }
    reader.refuse_unknown_keys(root, kPlanKeys, "a plan");

    Plan plan;
    plan.name = reader.name(root);
    plan.method = reader.word<Method>(root, "method", std::array{"standing", "flying"})
                      .value_or(Method::standing);
    plan.reg = reader.word<Register>(root, "register", std::array{"total", "positive"})
                   .value_or(Register::total);
    plan.decision = reader.word<Decision>(root, "decision", std::array{"simple", "guarded"})
                        .value_or(Decision::simple);
    const auto plan_mpe = reader.number(root, "mpe_percent", mpe_expected(), valid_mpe);
    const auto reference =
        reader.number(root, "reference_uncertainty_percent",
                      "a number from 0 to " + number_text(kMaxReferenceUncertaintyPercent, false),
                      [](double v) { return v >= 0 && v <= kMaxReferenceUncertaintyPercent; });
    // No default is taken for this one: a reference taken as exact must be written down as 0.
    if (!reference) {
        reader.fail(std::nullopt, "reference_uncertainty_percent",
                    "missing; the reference's own expanded uncertainty in %, as its calibration "
                    "states it");
    }
    plan.reference_uncertainty_percent = *reference;
    plan.zero_flow_l_h =
        reader
            .number(root, "zero_flow_l_h", "a number of 0 or more", [](double v) { return v >= 0; })
            .value_or(plan.zero_flow_l_h);
    plan.valve_timeout_s =
        reader
            .number(root, "valve_timeout_s",
                    "a number above 0 and at most " + number_text(kMaxValveTimeoutS, false),
                    [](double v) { return v > 0 && v <= kMaxValveTimeoutS; })
            .value_or(plan.valve_timeout_s);

    const toml::node* points = root.get("point");
    if (points == nullptr) {
        reader.fail(std::nullopt, "", "no [[point]]; a plan needs at least one");
    }
    const auto* array = points->as_array();
    // Refuses a single [point] table, an empty array and an array of other values. The loop below
    // relies on it when it dereferences as_table().
    if (array == nullptr || !array->is_array_of_tables() || array->empty()) {
        reader.fail_at(*points, "point", "[[point]] tables");
    }
    for (const toml::node& node : *array) {
        // The points keep the order of the file, and their place in it is the index that results
        // refer to.
        plan.points.push_back(read_point(reader, *node.as_table(), plan_mpe, plan.zero_flow_l_h));
    }
    return plan;
}

Plan read_plan(const std::filesystem::path& path) {
    // u8string gives UTF-8 on every platform, where string() may use a local code page. Its
    // characters are char8_t, hence the cast to char.
    const std::u8string utf8 = path.u8string();
    const std::string source(reinterpret_cast<const char*>(utf8.data()), utf8.size());
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw PlanError(source + ": cannot be read: " + errno_text(errno));
    }
    std::string text;
    char buf[4096];
    // The last, shorter block makes read() fail but still leaves its bytes, which gcount()
    // reports. A file of 5000 bytes comes as 4096, then 904, then a read of 0 that ends the loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, static_cast<std::size_t>(in.gcount()));
        // Checked after each block, so a huge file is given up early instead of being loaded
        // whole. Exactly 1 MiB still passes.
        if (text.size() > kMaxPlanBytes) {
            throw PlanError(source + ": larger than 1 MiB; a plan is a few dozen lines");
        }
    }
    // The loop ends in the same way at the end of the file and on a read error; only bad() tells
    // them apart. Without it, a text cut short could be parsed as a plan with fewer points.
    if (in.bad()) {
        throw PlanError(source + ": cannot be read: " + errno_text(errno));
    }
    return parse_plan(text, source);
}

}  // namespace qvt::verify
