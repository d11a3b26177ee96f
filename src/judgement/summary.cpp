/*
 * Gathers the cycles of each device into running statistics and turns them into verdicts and three
 * renderings. A DeviceTally is built from services and limits, fed one cycle at a time through
 * add, then closed by settle_tallies, which tells it how far its port got; a verdict asked for
 * before that knows nothing of a stop or a failed port. Reasons are held as functions of
 * VerdictWords, so one tally can be worded in several languages. The table, CSV and JSON writers
 * share row_of for the cells of a quantity and ask each tally for its verdict afresh.
 */
#include "judgement/summary.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace qvt::poll {

namespace {

// A column marked as not present gives null just as a missing one does. The pointer leads into
// `fields` and is good only as long as that vector is unchanged.
const std::string* field_value(const std::vector<RecordField>& fields, std::string_view name) {
    for (const RecordField& f : fields) {
        if (f.name == name) return f.present ? &f.value : nullptr;
    }
    return nullptr;
}

std::string percent_text(double percent) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", percent);
    return buf;
}

// The columns every format shares, as text ("" where there is nothing to show).
struct Row {
    std::string quantity, samples, ok_percent, min, mean, max, stddev, expected, outside, worst,
        verdict;
};

// Cells without a meaning stay empty, and the writers rely on that: the CSV leaves the column
// blank and the JSON puts null.
Row row_of(const QuantityStats& s) {
    Row r;
    r.quantity = std::string(s.quantity->name);
    r.samples = std::to_string(s.samples);
    r.ok_percent = percent_text(s.ok_percent());
    // Without a value min, mean and max still hold their initial 0, which would read as a
    // measurement.
    if (s.ok > 0) {
        if (s.quantity->numeric) {
            r.min = format_number(s.min);
            r.mean = format_number(s.mean);
            r.max = format_number(s.max);
            if (const auto sd = s.stddev()) r.stddev = format_number(*sd);
        } else {
            // A text has no mean; its value stands where a number's range would.
            r.min = s.first_text;
            r.max = s.text_varies ? s.last_text : s.first_text;
        }
    }
    if (s.expect) {
        r.expected = s.expect->limits_text();
        r.outside = std::to_string(s.outside);
        if (s.expect->text) {
            r.worst = s.worst_text;
        } else if (s.worst) {
            r.worst = format_number(*s.worst);
        }
        // Only a quantity with limits gets a verdict; for the others an empty cell says that
        // nothing was checked.
        r.verdict = s.pass() ? "PASS" : "FAIL";
    }
    return r;
}

}  // namespace

DeviceTally::DeviceTally(std::string port, std::string device,
                         const std::vector<std::uint8_t>& services,
                         const std::vector<Expectation>& expectations)
    : port_(std::move(port)), device_(std::move(device)) {
    // A service given twice, as in 100, 101, 100, is taken once. A second set of its quantities
    // would count every sample twice and repeat the rows.
    std::vector<std::uint8_t> seen;
    for (std::uint8_t service : services) {
        if (std::find(seen.begin(), seen.end(), service) != seen.end()) continue;
        seen.push_back(service);
        for (const Quantity& q : quantities()) {
            if (q.service != service) continue;
            QuantityStats s;
            // The tally keeps this pointer for its whole life, so the entries of quantities() have
            // to outlive it.
            s.quantity = &q;
            for (const Expectation& e : expectations) {
                // The search goes on after a match, so of two expectations for the same quantity
                // the later one holds.
                if (e.name == q.name) s.expect = e;
            }
            stats_.push_back(std::move(s));
        }
    }
}

void DeviceTally::add(std::uint8_t service, bool ok, const std::vector<RecordField>& fields) {
    // Counted before any quantity is looked at, so a cycle of a service without quantities still
    // weighs in the device's ok ratio.
    ++cycles_;
    if (ok) ++ok_;
    for (QuantityStats& s : stats_) {
        if (s.quantity->service != service) continue;
        ++s.samples;
        // A failed cycle or an absent column raises samples but not ok, which is what lowers the
        // quantity's ok percentage.
        const std::string* text = ok ? field_value(fields, s.quantity->name) : nullptr;
        if (text == nullptr) continue;
        if (!s.quantity->numeric) {
            // ok is still 0 only for the first value, so this test has to come before the
            // increment below.
            if (s.ok == 0) s.first_text = *text;
            if (*text != s.first_text) s.text_varies = true;
            s.last_text = *text;
            ++s.ok;
            // Reads the expectation's text without checking that it is set; parse_expectation sets
            // it for every quantity that is not numeric, and an Expectation built by hand must do
            // the same.
            if (s.expect && *s.expect->text != *text) {
                if (s.outside == 0) s.worst_text = *text;
                ++s.outside;
            }
            continue;
        }
        auto value = parse_record_number(*text);
        if (!value) continue;
        // Some quantities have their sign in a column of its own: "1.25" with a sign of "-1"
        // becomes -1.25. This comes before the statistics and the limits so that both see the
        // signed value; an absent sign column leaves the value as it is.
        if (!s.quantity->sign.empty()) {
            const std::string* sign = field_value(fields, s.quantity->sign);
            if (sign != nullptr && *sign == "-1") *value = -*value;
        }
        ++s.ok;
        // The first value sets both bounds. Compared with the initial 0 instead, samples of 5 and
        // 7 would show a minimum of 0.
        if (s.ok == 1) {
            s.min = s.max = *value;
        } else {
            s.min = std::min(s.min, *value);
            s.max = std::max(s.max, *value);
        }
        // Welford's update: delta is taken from the old mean, the second factor from the new one,
        // so the order of these lines matters. For 2 and then 4 the mean goes 2, 3 and m2 goes 0,
        // 2, which gives a deviation of sqrt(2 / 1), about 1.414. ok must already include this
        // value.
        const double delta = *value - s.mean;
        s.mean += delta / static_cast<double>(s.ok);
        s.m2 += delta * (*value - s.mean);
        if (s.expect && !s.expect->admits(*value)) {
            ++s.outside;
            // Meant for values outside the limits only. With 1180..1220, 1170 lies 10 away and
            // 1225 lies 5 away, so 1170 stays the worst; of two equally far values the earlier is
            // kept.
            const auto distance = [&](double v) {
                return v < s.expect->min ? s.expect->min - v : v - s.expect->max;
            };
            if (!s.worst || distance(*value) > distance(*s.worst)) s.worst = *value;
        }
    }
    // The cap bounds the memory of a long run; failure_count() comes from the cycle counters and
    // stays exact beyond it.
    if (!ok && failures_.size() < kKeptFailures) {
        FailedCycle f;
        f.service = service;
        if (const auto* t = field_value(fields, "time")) f.time = *t;
        if (const auto* o = field_value(fields, "outcome")) f.outcome = *o;
        // Without an error text the reply's hex stands in for it, so error and reply can then hold
        // the same string.
        if (const auto* e = field_value(fields, "error")) {
            f.error = *e;
        } else if (const auto* reply = field_value(fields, "reply_hex")) {
            f.error = *reply;
        }
        if (const auto* reply = field_value(fields, "reply_hex")) {
            f.reply = *reply;
        }
        failures_.push_back(std::move(f));
    }
}

void DeviceTally::add(const CycleRecord& record) {
    add(record.service, record.outcome == Outcome::ok, record_fields(record));
}

// A numeric quantity gives "" too, since add fills first_text for text quantities only.
std::string DeviceTally::text_of(std::string_view quantity) const {
    for (const QuantityStats& s : stats_) {
        if (s.quantity->name == quantity && s.ok > 0) return s.first_text;
    }
    return {};
}

// An empty `short_of_plan` means the port was not cut short; verdict tests the function itself,
// not the text it returns.
void DeviceTally::set_rounds(std::uint64_t rounds, Wording short_of_plan) {
    rounds_ = rounds;
    short_of_plan_ = std::move(short_of_plan);
}

void DeviceTally::set_rounds(std::uint64_t rounds, std::string short_of_plan) {
    // An empty text has to become an empty function. A lambda returning "" would still count as
    // set and make a passing device INCOMPLETE.
    if (short_of_plan.empty()) return set_rounds(rounds, Wording{});
    set_rounds(rounds, [text = std::move(short_of_plan)](const VerdictWords&) { return text; });
}

Verdict DeviceTally::verdict(double min_ok_percent, const VerdictWords& words) const {
    Verdict v = judge(stats_, cycles_, ok_, min_ok_percent, words);
    std::vector<std::string> own;
    for (const Wording& reason : own_reasons_) own.push_back(reason(words));
    // The device's own reasons go ahead of those from its cycles, and pass is worked out again
    // because judge saw only the cycles.
    v.reasons.insert(v.reasons.begin(), own.begin(), own.end());
    v.pass = v.reasons.empty();
    if (short_of_plan_) {
        // What was seen may fail it; it cannot pass what it was not asked.
        v.progress = short_of_plan_(words);
        // pass is copied before it is cleared. Stopped after 7 of 50 rounds, a device without
        // reasons ends as INCOMPLETE; one with a broken limit has both flags false and ends as
        // FAIL.
        v.incomplete = v.pass;
        v.pass = false;
    }
    return v;
}

void settle_tallies(std::vector<DeviceTally>& devices, const StandOutcome& outcome,
                    const StandRun& run) {
    // One duration for the whole run, shared by every port that was cut short.
    const double elapsed = std::chrono::duration<double>(outcome.ended - outcome.started).count();
    for (DeviceTally& device : devices) {
        // Devices are matched by port name, so several on one port get the same rounds and
        // reasons. A device whose port is not in the outcome keeps its tally as it was. Calling
        // this twice on the same tallies would add the reasons twice.
        const auto port =
            std::find_if(outcome.ports.begin(), outcome.ports.end(),
                         [&](const PortOutcome& p) { return p.port == device.port(); });
        if (port == outcome.ports.end()) continue;
        const PollResult& r = port->result;
        // Why its port could not be opened, in the verdict's words around the system's.
        if (port->unopened) {
            // The wordings run later, when a verdict is asked for, so they capture copies and do
            // not depend on `outcome` or `run` still existing.
            device.fail([name = port->port, why = *port->unopened](const VerdictWords& words) {
                return words.cannot_open(name, why);
            });
        }
        const std::uint64_t rounds = r.rounds;
        if (r.cut_short) {
            device.set_rounds(rounds, [rounds, run, elapsed](const VerdictWords& words) {
                return progress_text(rounds, run, elapsed, words);
            });
        } else {
            device.set_rounds(rounds, DeviceTally::Wording{});
        }
        // An unopened port has given its reason above, so it is not reported a second time as
        // failed. The elapsed time is left out here: a run by duration reads "after 7 rounds" with
        // no seconds.
        if (r.port_failed && !port->unopened) {
            device.fail([rounds, run](const VerdictWords& words) {
                return words.port_failed(progress_text(rounds, run, std::nullopt, words));
            });
        }
    }
}

RunVerdict judge_run(const std::vector<DeviceTally>& devices, double min_ok_percent,
                     const VerdictWords& words) {
    RunVerdict run;
    run.devices = devices.size();
    for (const DeviceTally& d : devices) {
        run.verdicts.push_back(d.verdict(min_ok_percent, words));
        // Tested first because an incomplete verdict also has pass false and would otherwise be
        // counted as failed.
        if (run.verdicts.back().incomplete) {
            ++run.incomplete;
        } else if (!run.verdicts.back().pass) {
            ++run.failed;
        }
    }
    // An empty device list has no failures either, so it needs its own test. Two devices that pass
    // and one incomplete give INCOMPLETE; a single failed one turns the whole run to FAIL.
    const bool all_pass = run.failed == 0 && run.incomplete == 0 && !devices.empty();
    run.word = all_pass ? "PASS" : run.failed == 0 && run.incomplete > 0 ? "INCOMPLETE" : "FAIL";
    return run;
}

std::string progress_text(std::uint64_t rounds, const StandRun& run,
                          std::optional<double> elapsed_seconds, const VerdictWords& words) {
    std::string out = words.after_rounds(rounds, run.planned_rounds);
    // A plan of rounds takes precedence, so the seconds appear only for a run planned by duration
    // alone. Whole seconds are rounded down: 59.9996 of 60 shows as 59, where format_number by
    // itself would make it 60.
    if (!run.planned_rounds && run.planned_seconds && elapsed_seconds) {
        out += words.of_seconds(format_number(std::floor(*elapsed_seconds)),
                                format_number(*run.planned_seconds));
    }
    return out;
}

// Every row must have as many cells as `head`, because the width loop below indexes each row by
// the header's columns. A new column has to be added to the header and to both kinds of row.
std::string summary_table(const std::vector<DeviceTally>& devices, double min_ok_percent) {
    const std::vector<std::string> head = {"port",    "device", "quantity", "samples", "ok %",
                                           "min",     "mean",   "max",      "stddev",  "limits",
                                           "outside", "worst",  "verdict"};
    std::vector<std::vector<std::string>> rows;
    for (const DeviceTally& d : devices) {
        // A device without quantities still gets a line, with its cycle count in the samples
        // column.
        if (d.stats().empty()) {
            rows.push_back({d.port(), d.device(), "", std::to_string(d.cycles()), "", "", "", "",
                            "", "", "", "", ""});
        }
        for (const QuantityStats& s : d.stats()) {
            const Row r = row_of(s);
            rows.push_back({d.port(), d.device(), r.quantity, r.samples, r.ok_percent, r.min,
                            r.mean, r.max, r.stddev, r.expected, r.outside, r.worst, r.verdict});
        }
    }
    std::vector<std::size_t> width(head.size());
    for (std::size_t c = 0; c < head.size(); ++c) {
        width[c] = head[c].size();
        for (const auto& row : rows) width[c] = std::max(width[c], row[c].size());
    }
    auto line = [&](const std::vector<std::string>& cells) {
        std::string out;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            out += cells[c];
            // The gap is the column's width less the cell plus 2: "min" in a column 7 wide gets 6
            // spaces. The subtraction is unsigned and cannot wrap, since width is the largest size
            // over the header and all rows.
            if (c + 1 < cells.size()) out += std::string(width[c] - cells[c].size() + 2, ' ');
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out + '\n';
    };
    std::string out = line(head);
    for (const auto& row : rows) out += line(row);
    for (const DeviceTally& d : devices) {
        out += d.port() + " " + d.device() + ": " + d.verdict(min_ok_percent).text() + '\n';
    }
    return out;
}

namespace {

std::string optional_number(const std::optional<double>& value) {
    return value ? format_number(*value) : std::string();
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : std::string(sep)) + item;
    return out;
}

// With `numbers` the items go in unquoted, so they must already be valid JSON numbers: "100" and
// "101" give [100,101].
std::string json_list(const std::vector<std::string>& items, bool numbers) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        out += (i == 0 ? "" : ",") + (numbers ? items[i] : json_text(items[i]));
    }
    return out + "]";
}

}  // namespace

// The names below, `head`, the quantity's cells, `tail` and `run_columns` together fix the column
// order; a column added to one place must be added at the same position in the other.
std::string summary_csv(const StandRun& run, const std::vector<DeviceTally>& devices,
                        std::string_view eol, const CsvStyle& style) {
    const std::string sep(1, style.separator);
    auto text = [&](const std::string& value) { return csv_field(value, style); };
    auto number = [&](const std::string& value) { return csv_number(value, style); };
    // A text quantity's value stands where a number's range would (software_version).
    auto value = [&](const QuantityStats& s, const std::string& v) {
        return s.quantity->numeric ? number(v) : text(v);
    };
    std::string out(csv_file_start(style));
    bool first = true;
    for (std::string_view name :
         {"port",           "device",  "cycles",         "ok",
          "quantity",       "samples", "ok_percent",     "min",
          "mean",           "max",     "stddev",         "expected",
          "outside",        "worst",   "verdict",        "device_verdict",
          "reasons",        "rounds",  "planned_rounds", "planned_duration_s",
          "interrupted",    "program", "start",          "end",
          "min_ok_percent", "limits"}) {
        if (!first) out += sep;
        first = false;
        out += name;
    }
    out += eol;
    // The last eight columns are the same on every row, so they are built once.
    const std::string run_columns =
        (run.planned_rounds ? std::to_string(*run.planned_rounds) : std::string()) + sep +
        number(optional_number(run.planned_seconds)) + sep + (run.interrupted ? "1" : "0") + sep +
        text(run.program) + sep + run.start + sep + run.end + sep +
        number(format_number(run.min_ok_percent)) + sep + text(joined(run.limits, " "));
    for (const DeviceTally& d : devices) {
        const Verdict v = d.verdict(run.min_ok_percent);
        // `head` ends with a separator and `tail` begins with one, so what goes between them
        // carries none at its ends.
        const std::string head = text(d.port()) + sep + d.device() + sep +
                                 std::to_string(d.cycles()) + sep + std::to_string(d.ok()) + sep;
        const std::string tail = sep + std::string(v.word()) + sep + text(joined(v.reasons, "; ")) +
                                 sep + std::to_string(d.rounds()) + sep + run_columns +
                                 std::string(eol);
        // The quantity part has eleven columns, hence ten separators between empty cells to keep
        // the later columns in place.
        if (d.stats().empty()) out += head + std::string(10, style.separator) + tail;
        for (const QuantityStats& s : d.stats()) {
            const Row r = row_of(s);
            const bool worst_is_text = s.expect && s.expect->text;
            out += head + r.quantity + sep + r.samples + sep + number(r.ok_percent) + sep +
                   value(s, r.min) + sep + number(r.mean) + sep + value(s, r.max) + sep +
                   number(r.stddev) + sep + text(r.expected) + sep + r.outside + sep +
                   (worst_is_text ? text(r.worst) : number(r.worst)) + sep + r.verdict + tail;
        }
    }
    return out;
}

std::string summary_json(const StandRun& run, const std::vector<DeviceTally>& devices,
                         std::string_view eol) {
    // An empty cell would leave a JSON key without a value, so it becomes null. Text that is not
    // empty is written as it stands and must already be a number.
    auto number_or_null = [](const std::string& text) { return text.empty() ? "null" : text; };
    auto text_or_null = [](const std::string& text) {
        return text.empty() ? std::string("null") : json_text(text);
    };
    std::string out =
        "{\"program\":" + json_text(run.program) + ",\"start\":" + text_or_null(run.start) +
        ",\"end\":" + text_or_null(run.end) + ",\"ports\":" + json_list(run.ports, false) +
        ",\"services\":" + json_list(run.services, true) +
        ",\"limits\":" + json_list(run.limits, false) +
        ",\"min_ok_percent\":" + format_number(run.min_ok_percent) + ",\"planned_rounds\":" +
        (run.planned_rounds ? std::to_string(*run.planned_rounds) : "null") +
        ",\"planned_duration_s\":" + number_or_null(optional_number(run.planned_seconds)) +
        ",\"rounds\":" + std::to_string(run.rounds) +
        ",\"interrupted\":" + (run.interrupted ? "true" : "false") + ",\"devices\":[";
    bool first_device = true;
    for (const DeviceTally& d : devices) {
        const Verdict v = d.verdict(run.min_ok_percent);
        out += first_device ? "" : ",";
        first_device = false;
        // The line end comes before each device, which puts every device on a line of its own. A
        // device with no cycles shows an ok_percent of 0.0 instead of dividing by zero.
        out += std::string(eol) + "{\"port\":" + json_text(d.port()) +
               ",\"device\":" + json_text(d.device()) +
               ",\"cycles\":" + std::to_string(d.cycles()) + ",\"ok\":" + std::to_string(d.ok()) +
               ",\"ok_percent\":" +
               percent_text(d.cycles() == 0 ? 0.0
                                            : 100.0 * static_cast<double>(d.ok()) /
                                                  static_cast<double>(d.cycles())) +
               ",\"rounds\":" + std::to_string(d.rounds()) + ",\"verdict\":\"" +
               std::string(v.word()) + "\",\"reasons\":" + json_list(v.reasons, false);
        out += ",\"quantities\":[";
        bool first = true;
        for (const QuantityStats& s : d.stats()) {
            const Row r = row_of(s);
            // Decides whether min, max and worst are written bare or as quoted strings; mean and
            // stddev are always empty for a text quantity and so become null.
            const bool numeric = s.quantity->numeric;
            out += first ? "" : ",";
            first = false;
            out += "{\"quantity\":" + json_text(r.quantity) + ",\"samples\":" + r.samples +
                   ",\"ok_percent\":" + r.ok_percent +
                   ",\"min\":" + (numeric ? number_or_null(r.min) : text_or_null(r.min)) +
                   ",\"mean\":" + number_or_null(r.mean) +
                   ",\"max\":" + (numeric ? number_or_null(r.max) : text_or_null(r.max)) +
                   ",\"stddev\":" + number_or_null(r.stddev) +
                   ",\"expected\":" + text_or_null(r.expected) +
                   ",\"outside\":" + number_or_null(r.outside) +
                   ",\"worst\":" + (numeric ? number_or_null(r.worst) : text_or_null(r.worst)) +
                   ",\"verdict\":" + text_or_null(r.verdict) + "}";
        }
        out += "]}";
    }
    out += std::string(eol) + "]}" + std::string(eol);
    return out;
}

}  // namespace qvt::poll
