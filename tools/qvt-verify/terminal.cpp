/*
 * Builds the English texts of a verification run (progress lines, results, stored history, exit
 * status) and holds the dialogue with the operator over one input and one output stream. The text
 * functions only return strings, while TerminalOperator does the printing and adds the program's
 * prefix to each message. Its methods share one piece of state, the progress line that may still
 * be open on the terminal: prompts, messages and ordinary progress lines close it before they
 * write. Live results and stored history pass through the same helpers for figures, rule and
 * reasons, so both read alike. A stop or the end of input reaches the caller as an empty answer or
 * false.
 */
#include "terminal.h"

#include <charconv>
#include <cmath>

#include "platform/figures.h"
#include "presentation/language.h"
#include "presentation/verification_words.h"
#include "verification/arithmetic.h"
#include "verification/verdict.h"
#include "verification_run/stored_results.h"

namespace qvt::verify {

namespace {

// Terminal texts stay in English whatever --lang says, because that option sets the language of
// the certificates.
constexpr poll::Language kEnglish = poll::Language::english;

std::string plain(double value) {
    return trimmed_figure(value, 3);
}

// Cleans an input line: std::getline removes the newline but leaves the '\r' of a CRLF ending,
// which would otherwise become part of a number or serial. For example " 10.5 \r" becomes "10.5".
// A line of blanks is emptied by the first loop, and the result is an empty string.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    std::size_t start = 0;
    while (start < s.size() && (s[start] == ' ' || s[start] == '\t')) ++start;
    return s.substr(start);
}

// "point 1 of 2 (1200 l/h, 10 L)", and which measurement of it after the first (repeats and
// runs again after a void one alike).
std::string point_title(const Progress& p) {
    // The index counts from 0 and people count from 1, so point_index 0 with point_count 2 reads
    // "point 1 of 2".
    std::string title = "point " + std::to_string(p.point_index + 1) + " of " +
                        std::to_string(p.point_count) + " (" + plain(p.flow_l_h) + " l/h, " +
                        plain(p.target_l) + " L)";
    // Attempts also count from 0: the first one is left unmarked and attempt 1 reads "measurement
    // 2".
    if (p.attempt > 0) title += ", measurement " + std::to_string(p.attempt + 1);
    return title;
}

// E, U and the MPE as stated: the figures the verdict was decided on (stating them again
// changes nothing; a record of an older program gets its U rounded up, never down).
std::string stated_text(double e, double u, double mpe) {
    const StatedFigures s = state_figures(e, u);
    // E and U are printed with the same number of decimals, the one state_figures chose for the
    // pair. The MPE is a limit from the plan, not a measured figure, so it is formatted apart from
    // them.
    return "E = " + signed_figure(s.error_percent, s.decimals) +
           " %, U = " + fixed_figure(s.uncertainty_percent, s.decimals) + " %, MPE = ±" +
           plain(mpe) + " %";
}

std::string rule_text(Decision decision) {
    const poll::CertificateWording& w = poll::certificate_wording(kEnglish);
    return "decision rule: " +
           std::string(decision == Decision::guarded ? w.decision_guarded : w.decision_simple) +
           " (" + std::string(w.stated_figures_note) + ")";
}

// Any stored text other than "guarded", an empty one included, is shown as the simple rule.
std::string rule_text(const std::string& stored_rule) {
    return rule_text(stored_rule == "guarded" ? Decision::guarded : Decision::simple);
}

}  // namespace

// The checks go from the strongest cause to the weakest: a signal wins over everything, even over
// a run that finished, and the verdicts count only when the run reached its end.
int run_exit_status(const RunOutcome& outcome, bool certificates_written, int signal_status) {
    if (signal_status != 0) return signal_status;
    switch (outcome.end) {
        case RunEnd::not_started:
            return kExitCannotStart;
        case RunEnd::stopped:
        case RunEnd::failed:
            // Stopped without a signal, or cut short by the bench: no meter failed by it.
            return kExitUndecided;
        case RunEnd::finished:
            break;
    }
    // Only a finished run gets here. A failed meter gives 1 whether or not the certificates were
    // written, so a missing certificate cannot hide a failure.
    switch (run_verdict(outcome.run.meters)) {
        case RunVerdict::some_failed:
            return kExitSomeFailed;
        case RunVerdict::all_passed:
            // The flag does not tell "none asked for" from "could not be written": false gives 4
            // in both cases, so a caller that wanted no certificates has to pass true.
            return certificates_written ? kExitAllPassed : kExitNoCertificate;
        case RunVerdict::undecided:
            break;
    }
    return certificates_written ? kExitUndecided : kExitNoCertificate;
}

// Returns the text without prefix or line end, because progress() decides whether it becomes a
// line of its own or overwrites the open one. The starting and finishing phases belong to no
// point, so they leave the point fields unread.
std::string progress_text(const Progress& p) {
    switch (p.phase) {
        case Phase::starting:
            return "reading the software versions";
        case Phase::finishing:
            return "reading the software versions at the end";
        case Phase::checking_stopped:
            return point_title(p) + ": checking the line stopped";
        case Phase::reading_start:
            return point_title(p) + ": reading the start registers";
        case Phase::reading_end:
            return point_title(p) + ": reading the end registers";
        case Phase::settling: {
            std::string text = point_title(p) + ": settling";
            // The flow is optional and is left out while there is no reading, so a missing value
            // is not shown as 0.
            if (p.flow_now_l_h) text += ", flow " + fixed_figure(*p.flow_now_l_h, 1) + " l/h";
            return text + ", " + fixed_figure(p.elapsed_s, 0) + " s";
        }
        case Phase::flowing: {
            std::string text = point_title(p) + ": ";
            // A question mark stands in until a volume has been read.
            text += p.passed_l ? fixed_figure(*p.passed_l, 2) : std::string("?");
            text += " of " + plain(p.target_l) + " L";
            // The elapsed time must be above 0 before it divides. The rate is an average over that
            // time, not a momentary flow: 5 L in 15 s gives 5 / 15 * 3600 = 1200 l/h.
            if (p.passed_l && p.elapsed_s > 0) {
                text += ", " + fixed_figure(*p.passed_l / p.elapsed_s * 3600, 0) + " l/h";
            }
            return text + ", " + fixed_figure(p.elapsed_s, 0) + " s";
        }
        case Phase::point_done:
            // A void reason decides the wording: with one, no mean flow is given, and "run again"
            // is added only when the measurement will be repeated.
            if (p.void_reason) {
                return point_title(p) + ": void, " + poll::reason_text(*p.void_reason, kEnglish) +
                       (p.run_again ? "; run again" : "");
            }
            return point_title(p) + ": done, mean flow " + fixed_figure(p.mean_flow_l_h, 1) +
                   " l/h";
    }
    // Each case above returns, so only a phase value outside the list gets here, and it yields an
    // empty text.
    return {};
}

// Does nothing when no line is open, so it can be called before any output. Resetting the length
// matters as well: the next line written in place would otherwise be padded for text that is no
// longer on its row.
void TerminalOperator::end_line() {
    if (!line_open_) return;
    out_ << std::endl;
    line_open_ = false;
    open_line_ = 0;
}

void TerminalOperator::say(const std::string& text) {
    end_line();
    out_ << "qvt-verify: " << text << std::endl;
}

// Shared by all the questions. An empty line is an answer and comes back as an empty string;
// nullopt means only a stop or the end of input. A last line without a newline still counts as
// read.
std::optional<std::string> TerminalOperator::line(const std::string& prompt, std::stop_token stop) {
    if (stop.stop_requested()) return std::nullopt;
    end_line();
    // The prompt has no line end, so it is flushed explicitly to be visible before the read
    // blocks.
    out_ << "qvt-verify: " << prompt << std::flush;
    std::string text;
    // The stop token cannot interrupt a blocked getline, so it is checked again afterwards, and an
    // answer that arrives after a stop is dropped. The line end keeps later output off the
    // prompt's row.
    if (!std::getline(in_, text) || stop.stop_requested()) {
        out_ << std::endl;
        return std::nullopt;
    }
    return trimmed(text);
}

// Whatever is typed before Enter counts as confirmation; only a stop or the end of input gives
// false.
bool TerminalOperator::ask_open(double flow_l_h, std::stop_token stop) {
    return line("open the valve to about " + plain(flow_l_h) + " l/h, then press Enter: ", stop)
        .has_value();
}

bool TerminalOperator::ask_close(std::stop_token stop) {
    // After a stop nobody waits for an answer: the run says the valve may still be open.
    if (stop.stop_requested()) return false;
    return line("close the valve, then press Enter: ", stop).has_value();
}

// Asks until the answer is a usable number, so a returned value is finite and above 0. A stop or
// the end of input is the only other way out, which also keeps a script that runs dry from
// looping.
std::optional<double> TerminalOperator::ask_reference_volume(int point_index, double target_l,
                                                             std::stop_token stop) {
    for (;;) {
        auto text = line("reference volume of point " + std::to_string(point_index + 1) +
                             " (about " + plain(target_l) + " L), in litres: ",
                         stop);
        if (!text) return std::nullopt;
        // Either decimal separator, as a person types it; read whatever the locale.
        for (char& c : *text) {
            // "10,05" becomes "10.05". No thousands separator is understood: "1,234.5" turns into
            // "1.234.5", parsing stops at the second point and the entry is refused.
            if (c == ',') c = '.';
        }
        double value = 0;
        const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
        // from_chars accepts a valid beginning, so the end is compared as well: "10 L" stops after
        // "10" and is refused. It also reads "inf" and "nan", which the isfinite check keeps out.
        if (!text->empty() && error == std::errc() && end == text->data() + text->size() &&
            std::isfinite(value) && value > 0) {
            return value;
        }
        say("'" + *text + "' is not a volume above 0");
    }
}

// The meter's number is not used, since the prompt identifies the meter by its address.
std::optional<std::string> TerminalOperator::ask_serial(int, const std::string& address,
                                                        std::stop_token stop) {
    for (;;) {
        auto text = line("serial number of " + address + " (type or scan, then Enter): ", stop);
        if (!text) return text;
        // An entry with nothing left after cleaning, such as a bare Enter, leads to the same
        // question again; an empty serial is never returned.
        std::string serial = clean_serial(*text);
        if (!serial.empty()) return serial;
    }
}

void TerminalOperator::progress(const Progress& p) {
    const auto now = clock_();
    // A change of phase, point or attempt makes a new step. The initial point of -2 matches no
    // real index, so the first report counts as new. A finished point is shown each time, even
    // when nothing else differs from the last report.
    const bool new_step =
        p.phase != last_phase_ || p.point_index != last_point_ || p.attempt != last_attempt_ ||
        p.phase == Phase::point_done;
    // Only a step whose figures change is shown again: the volume passing, the flow settling.
    const bool changing = p.phase == Phase::flowing || p.phase == Phase::settling;
    if (!new_step) {
        const auto refresh = style_.terminal ? style_.terminal_refresh : style_.log_refresh;
        // In a pipe with the default 10 s, a report 4 s after the last one shown is dropped and
        // one 10 s after it is printed. A step without changing figures is not repeated at all.
        if (!changing || now - shown_at_ < refresh) return;
    }
    // The state is updated only for reports that are shown. If dropped ones moved shown_at_
    // forward, frequent reports would keep postponing the refresh and the line would stand still.
    last_phase_ = p.phase;
    last_point_ = p.point_index;
    last_attempt_ = p.attempt;
    shown_at_ = now;
    const std::string text = "qvt-verify: " + progress_text(p);
    // On a terminal such a step is written over in place.
    const bool in_place = style_.terminal && changing;
    if (!in_place) {
        end_line();
        out_ << text << std::endl;
        return;
    }
    // A new step leaves the previous line standing with its last figures; a further report of the
    // same step returns to the start of the row and overwrites it.
    if (new_step) end_line();
    out_ << '\r' << text;
    // Spaces cover what a longer predecessor left: after 60 characters, a text of 57 gets 3
    // spaces. Only the text's own length is kept, since the padded columns are already blank.
    if (text.size() < open_line_) out_ << std::string(open_line_ - text.size(), ' ');
    out_ << std::flush;
    open_line_ = text.size();
    line_open_ = true;
}

void TerminalOperator::fault(const Reason& reason) {
    say(poll::reason_text(reason, kEnglish));
}

std::string results_text(const Run& run) {
    std::string out = rule_text(run.plan.decision) + "\n";
    for (const MeterResult& m : run.meters) {
        out += "meter " + m.identity.serial + " (" + m.identity.port + "@" +
               std::to_string(m.identity.sku) + ":" + std::to_string(m.identity.adr) +
               ", software " + m.identity.version_at_start + ")\n";
        for (const PointResult& r : m.points) {
            out += "  point " + std::to_string(r.point_index + 1) + " " +
                   plain(r.nominal_flow_l_h) + " l/h";
            // The run number is shown only where the plan repeats the point. The size check comes
            // first because it guards the indexing; a negative index becomes a huge unsigned value
            // and fails it too.
            if (run.plan.points.size() > static_cast<std::size_t>(r.point_index) &&
                run.plan.points[static_cast<std::size_t>(r.point_index)].repeats > 1) {
                out += " run " + std::to_string(r.repeat + 1);
            }
            out += ": ";
            // A point lacking either figure prints just its verdict word and any reason.
            if (r.error_percent && r.uncertainty_percent) {
                out += stated_text(*r.error_percent, *r.uncertainty_percent, r.mpe_percent) +
                       ", mean flow " + fixed_figure(r.mean_flow_l_h, 1) + " l/h: ";
            }
            out += std::string(poll::point_verdict_word(r.verdict, kEnglish));
            if (r.reason) out += " (" + poll::reason_text(*r.reason, kEnglish) + ")";
            out += "\n";
        }
        out += "  verdict: " + std::string(poll::verdict_word(m.verdict.value, kEnglish)) + "\n";
        for (const Reason& reason : m.verdict.reasons)
            out += "    " + poll::reason_text(reason, kEnglish) + "\n";
    }
    return out;
}

// Prints the entries in the order given and does not sort them, so the caller supplies the order.
std::string history_text(const std::string& serial,
                         const std::vector<results::HistoryEntry>& entries) {
    if (entries.empty()) return "no run of meter " + serial + " is stored\n";
    std::string out;
    for (const results::HistoryEntry& e : entries) {
        const results::RunRecord& run = e.run;
        out += results::utc_text(run.started_at) + "  station " +
               (run.station.empty() ? "-" : run.station) + ", operator " +
               (run.operator_name.empty() ? "-" : run.operator_name) + ", plan \"" + run.plan_name +
               "\" (" + run.method + ", " + run.decision_rule + ", reference " + run.reference +
               "), run " + run.run_id + ": " + std::string(results::to_text(run.status));
        if (run.status == results::RunStatus::Aborted && !run.end_reason.empty()) {
            out += " (" + poll::reason_text(decode_reason(run.end_reason), kEnglish) + ")";
        }
        out += "\n  meter " + e.meter.serial + " at " + e.meter.port + "@" +
               std::to_string(e.meter.sku) + ":" + std::to_string(e.meter.adr) + ", software " +
               e.meter.software_version_start;
        // The end version may be absent, for instance in a run still going on, and is shown only
        // when it differs from the start: "1.2 -> 1.3" tells the reader the software changed
        // during the run.
        if (e.meter.software_version_end &&
            *e.meter.software_version_end != e.meter.software_version_start) {
            out += " -> " + *e.meter.software_version_end;
        }
        out += "\n  " + rule_text(run.decision_rule) + "\n";
        for (const results::HistoryEntry::Point& p : e.points) {
            const results::PointResult& r = p.result;
            out += "  point " + std::to_string(p.point_index + 1) + "/" + std::to_string(p.repeat) +
                   " " + plain(r.nominal_flow_l_h) + " l/h: ";
            if (r.error_percent && r.uncertainty_percent) {
                out += stated_text(*r.error_percent, *r.uncertainty_percent, r.mpe_percent) + ": ";
            }
            // A void measurement does not count: the point was measured again, or has no result.
            out += r.verdict == results::Verdict::Void
                       ? std::string("void")
                       : std::string(
                             poll::point_verdict_word(stored_point_verdict(r.verdict), kEnglish));
            // Reasons are stored as encoded text, with an empty string for none, so only a
            // non-empty one is decoded.
            if (!r.reason.empty())
                out += " (" + poll::reason_text(decode_reason(r.reason), kEnglish) + ")";
            out += "\n";
        }
        out += "  verdict: ";
        // An entry without a verdict is described as still running. Reasons are listed only beside
        // a verdict, each with its line break in front, so the one break after this block ends the
        // entry in either case.
        if (const auto verdict = stored_verdict(e)) {
            out += std::string(poll::verdict_word(*verdict, kEnglish));
            for (const Reason& reason : stored_reasons(e))
                out += "\n    " + poll::reason_text(reason, kEnglish);
        } else {
            out += "none yet, the run is going on";
        }
        out += "\n";
    }
    return out;
}

}  // namespace qvt::verify
