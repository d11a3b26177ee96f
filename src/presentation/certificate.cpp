/*
 * Builds the verification certificate of one meter as a single HTML page and writes it under a
 * name made of the serial and the start time. render_certificate pairs the plan's points with the
 * meter's results through rows_of and appends the page from top to bottom; the walk that fills the
 * table also gathers the points of the error curve. write_certificate looks for an unused name
 * before it renders and writes. The small helpers format figures, volumes and times and escape
 * text for the page.
 */
#include "presentation/certificate.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "platform/figures.h"
#include "platform/file_path.h"
#include "platform/local_time.h"
#include "presentation/error_curve.h"
#include "presentation/verification_words.h"
#include "verification/arithmetic.h"
#include "presentation/svg_plot.h"
#include "records/record_writer.h"

namespace qvt::poll {

namespace {

using verify::PointVerdict;

// The classes pass, fail, inconclusive, no_result and aborted are matched by the strings that
// verdict_name and point_verdict_name return, so a verdict renamed there loses its colour here.
// The fonts are ones installed on the reader's system, since the page's policy lets it load none.
constexpr std::string_view kStyle = R"(
@page { size: A4; margin: 12mm; }
* { box-sizing: border-box; }
body { font-family: "DejaVu Sans", Verdana, Arial, Helvetica, sans-serif; font-size: 8pt;
       color: #111; margin: 0 auto; max-width: 186mm; padding: 6mm 0; }
h1 { font-size: 14pt; margin: 0 0 0.5mm; }
p.subtitle { margin: 0 0 2.5mm; color: #333; font-size: 9.5pt; }
h2 { font-size: 9.5pt; margin: 2.5mm 0 1mm; }
table { border-collapse: collapse; width: 100%; }
th, td { border: 1px solid #999; padding: 0.6mm 1.2mm; text-align: left; vertical-align: top; }
th { background: #eee; font-weight: bold; }
table.facts th { width: 36%; font-weight: normal; }
table.facts td { overflow-wrap: anywhere; }
table.points th { text-align: center; vertical-align: bottom; }
td.n { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
td.verdict-word { white-space: nowrap; }
tr.reason td { border-top: none; color: #333; font-style: italic; overflow-wrap: anywhere; }
.columns { display: grid; grid-template-columns: 1fr 1fr; gap: 0 5mm; }
.pass { color: #05701d; font-weight: bold; }
.fail { color: #b00020; font-weight: bold; }
.inconclusive, .no_result, .aborted { color: #8a5a00; font-weight: bold; }
.verdict { border: 2px solid currentColor; padding: 1.2mm 3mm; margin: 0 0 1mm; font-size: 9.5pt; }
.verdict ul { margin: 1mm 0 0; padding-left: 6mm; font-weight: normal; color: #111; }
svg.error-curve { display: block; width: 100%; height: auto; }
.signatures { display: grid; grid-template-columns: 26mm 1fr 1fr 1fr; gap: 3mm 5mm;
              margin-top: 1mm; align-items: end; }
.signatures .line { border-bottom: 1px solid #111; height: 7mm; }
.signatures .caption { font-size: 6.5pt; color: #555; text-align: center; margin-top: 0.5mm; }
.verdict, table, tr, svg, .signatures { break-inside: avoid; page-break-inside: avoid; }
@media print { body { padding: 0; max-width: none; } }
)";

// Escape a text once: cell and fact call this themselves, so text escaped beforehand would show
// its entities on the page.
std::string esc(std::string_view text) {
    return xml_escape(text);
}

// A figure for the page's reader: `decimals` places, or as short as it reads (up to
// `most`) when `decimals` is negative.
std::string figure(double value, int decimals, Language language, bool sign = false) {
    // A value that is not finite leaves its cell empty instead of printing "nan" or "inf".
    if (!std::isfinite(value)) return "";
    return figure_text(value, decimals, language, sign);
}

std::string plain(double value, Language language, int most = 3) {
    if (!std::isfinite(value)) return "";
    const std::string text = trimmed_figure(value, most);
    return language == Language::russian ? russian_figure(text) : text;
}

// A volume to the register's 0.01 L, or to the digits a typed volume has (up to 0.0001 L).
std::string volume(double litres, Language language) {
    if (!std::isfinite(litres)) return "";
    // Starts from four decimals and drops zeros down to two: 12.5 goes from "12.5000" to "12.50",
    // 12.345 from "12.3450" to "12.345", and 12.3456 stays whole.
    std::string s = fixed_figure(litres, 4);
    const std::size_t point = s.find('.');
    while (point != std::string::npos && s.size() > point + 3 && s.back() == '0') s.pop_back();
    // Comes after the trimming, which has to find the '.' of the plain figure.
    return language == Language::russian ? russian_figure(s) : s;
}

std::string two(long v) {
    // Expects a value that is not negative; offset_text removes the sign first.
    return (v < 10 ? "0" : "") + std::to_string(v);
}

std::string offset_text(long offset_s, bool colon) {
    // The sign is set aside so that hours and minutes are both divided from a positive number:
    // -12600 s gives a = 12600, 3 hours and 210 % 60 = 30 minutes, so "-03:30". An offset of less
    // than an hour west would otherwise lose its minus in the hours.
    const long a = offset_s < 0 ? -offset_s : offset_s;
    return std::string(offset_s < 0 ? "-" : "+") + two(a / 3600) + (colon ? ":" : "") +
           two(a / 60 % 60);
}

// "2026-12-16 14:05:30 UTC+03:00": local, with its offset.
std::string local_text(std::chrono::system_clock::time_point time) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    return format_time(to_local_time(t), "%Y-%m-%d %H:%M:%S") + " UTC" +
           offset_text(utc_offset_seconds(t), true);
}

std::string cell(const std::string& text, bool numeric = false) {
    // Numeric cells get the class n, which aligns them right with digits of equal width.
    return std::string(numeric ? "<td class=\"n\">" : "<td>") + esc(text) + "</td>";
}

std::string fact(std::string_view name, const std::string& value) {
    return "<tr><th>" + esc(name) + "</th>" + cell(value) + "</tr>\n";
}

std::string pair_text(const verify::MeterIdentity& m) {
    return std::to_string(m.sku) + ":" + std::to_string(m.adr);
}

std::string version_text(const verify::MeterIdentity& m, const CertificateWording& w) {
    // A missing version is replaced by its wording before the comparison. Missing at both ends it
    // is therefore stated once, and missing at one end it is shown as a difference between start
    // and end.
    const std::string start =
        m.version_at_start.empty() ? std::string(w.not_read) : m.version_at_start;
    const std::string end = m.version_at_end.empty() ? std::string(w.not_read) : m.version_at_end;
    if (start == end) return start;
    return w.versions_changed(start, end);
}

// One row of the points' table: a run of a point of the plan, with its result if it has one.
struct Row {
    std::string label;        // "2", or "2.1" for the first run of a point run twice
    std::string run_words;    // "run 1 of 2" for such a point
    double nominal_flow = 0;  // of the plan, when the point has no result
    double mpe = 0;
    // Points into the MeterResult given to rows_of, so the rows must not outlive it. Null means
    // that this run of the point has no result.
    const verify::PointResult* result = nullptr;
};

// Works in two passes: the plan's points in their order, with a row for each repeat whether
// measured or not, and then the results that found no place among them.
std::vector<Row> rows_of(const verify::Plan& plan, const verify::MeterResult& meter,
                         const CertificateWording& w) {
    std::vector<Row> rows;
    // Marks the results that already have a row. A second result with the same point and repeat is
    // not lost: it stays unmarked and gets a row of its own in the second pass.
    std::vector<bool> shown(meter.points.size(), false);
    for (std::size_t i = 0; i < plan.points.size(); ++i) {
        const verify::PlanPoint& p = plan.points[i];
        // A point with zero or negative repeats still gets one row, so it does not vanish from the
        // table.
        const int runs = std::max(1, p.repeats);
        for (int r = 0; r < runs; ++r) {
            Row row;
            // Indexes count from 0 and labels from 1: the second point with three repeats gives
            // "2.1", "2.2" and "2.3", with one repeat just "2".
            row.label = std::to_string(i + 1) + (runs > 1 ? "." + std::to_string(r + 1) : "");
            if (runs > 1) row.run_words = w.run_of(r + 1, runs);
            row.nominal_flow = p.flow_l_h;
            row.mpe = p.mpe_percent;
            for (std::size_t k = 0; k < meter.points.size(); ++k) {
                const verify::PointResult& res = meter.points[k];
                if (!shown[k] && res.point_index == static_cast<int>(i) && res.repeat == r) {
                    row.result = &res;
                    shown[k] = true;
                    break;
                }
            }
            rows.push_back(std::move(row));
        }
    }
    // A result of no point of the plan (a plan changed under the run) is still shown.
    for (std::size_t k = 0; k < meter.points.size(); ++k) {
        if (shown[k]) continue;
        const verify::PointResult& res = meter.points[k];
        Row row;
        // The plan cannot tell here how many runs there were, so the run number is always written:
        // point_index 4 with repeat 0 gives "5.1".
        row.label = std::to_string(res.point_index + 1) + "." + std::to_string(res.repeat + 1);
        row.nominal_flow = res.nominal_flow_l_h;
        row.mpe = res.mpe_percent;
        row.result = &res;
        rows.push_back(std::move(row));
    }
    return rows;
}

// Windows' device names, which no file's stem may be on that system.
bool reserved_on_windows(std::string_view stem) {
    // Windows ignores case in these names, so "con" has to match too. Folding ASCII letters by
    // hand keeps the result free of the locale.
    std::string upper;
    for (char c : stem) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
           upper[3] >= '0' && upper[3] <= '9';
}

std::uint32_t fnv1a(std::string_view text) {
    std::uint32_t h = 2166136261u;
    for (char c : text) {
        // The cast stops bytes above 0x7F from being sign-extended where char is signed, so a
        // serial hashes alike on every platform. The unsigned product wraps, which is well
        // defined.
        h ^= static_cast<unsigned char>(c);
        h *= 16777619u;
    }
    return h;
}

}  // namespace

// Joins the cleaned serial, a hash if the cleaning changed anything, and the local start time with
// its offset. The hash is taken from the serial as given, because different serials can clean to
// the same text: "A/1" and "A 1" both become "A_1" and are told apart by their suffixes.
std::string certificate_file_name(std::string_view serial,
                                  std::chrono::system_clock::time_point time) {
    constexpr std::size_t kMostSerialBytes = 64;
    std::string clean;
    bool changed = false;
    for (std::size_t i = 0; i < serial.size();) {
        const auto c = static_cast<unsigned char>(serial[i]);
        // A character beyond ASCII (all its bytes) is one '_'.
        std::size_t len = 1;
        // In UTF-8 a byte from 0xC0 up leads a character and bytes of the form 10xxxxxx continue
        // it, so a two-byte letter becomes one '_'. A continuation byte without a lead counts as a
        // character by itself.
        if (c >= 0xC0) {
            while (i + len < serial.size() &&
                   (static_cast<unsigned char>(serial[i + len]) & 0xC0) == 0x80)
                ++len;
        }
        // A dot is kept except in first place, where it would make a hidden file on Unix: ".5"
        // becomes "_5", while "1.5" stays.
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                          (c == '.' && !clean.empty());
        clean += keep ? static_cast<char>(c) : '_';
        changed = changed || !keep;
        i += len;
    }
    // By now the text is pure ASCII, so the cut cannot split a character. It counts as a change,
    // so long serials with the same first 64 bytes still get their hash.
    if (clean.size() > kMostSerialBytes) {
        clean.resize(kMostSerialBytes);
        changed = true;
    }
    // Each character adds one byte to clean, so it is empty just when the serial is, and the
    // replacement name then goes without a hash.
    if (clean.empty()) {
        clean = "no-serial";
        changed = !serial.empty();
    }
    if (changed) {
        // Room for eight hex digits and the terminating zero.
        std::array<char, 9> hex{};
        std::snprintf(hex.data(), hex.size(), "%08x", static_cast<unsigned>(fnv1a(serial)));
        clean += "~" + std::string(hex.data());
    }
    const std::time_t t = std::chrono::system_clock::to_time_t(time);
    // Windows allows no colon in a file name, hence the dashes in the time and the offset without
    // one. The offset also tells apart the two passes through the hour that repeats when clocks go
    // back.
    std::string name = clean + "_" + format_time(to_local_time(t), "%Y-%m-%d_%H-%M-%S") +
                       offset_text(utc_offset_seconds(t), false) + ".html";
    // Windows looks at the part before the first dot, which matters for a serial that holds one:
    // "CON.5" gives the stem "CON" and the name gets a '_' in front. Without a dot in the serial
    // the stem includes the time and cannot match.
    if (reserved_on_windows(std::string_view(name).substr(0, name.find('.')))) name = "_" + name;
    return name;
}

// Appends the page to one string in reading order. Elements opened in one statement are often
// closed several statements later, so a section cannot be moved without checking the tags around
// it.
std::string render_certificate(const verify::Run& run, const verify::MeterResult& meter,
                               Language language, const CertificateExtras& extras) {
    const Wording& words = wording(language);
    const CertificateWording& w = certificate_wording(language);
    const verify::MeterIdentity& id = meter.identity;
    const auto text = [](std::string_view s) { return std::string(s); };
    const std::vector<Row> rows = rows_of(run.plan, meter, w);

    std::string h;
    h += "<!DOCTYPE html>\n<html lang=\"" + text(words.html_lang) +
         "\">\n<head>\n<meta charset=\"utf-8\">\n";
    // Nothing on the page may reach out: no script, no fetch; the curve is inline.
    h += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
         "style-src 'unsafe-inline'\">\n";
    h += "<title>" + esc(w.title) + ": " + esc(id.serial) + "</title>\n<style>" + text(kStyle) +
         "</style>\n</head>\n<body>\n";
    h += "<h1>" + esc(w.title) + "</h1>\n";
    h += "<p class=\"subtitle\">" + esc(w.serial) + " " + esc(id.serial) + " · " +
         esc(local_text(run.started)) + "</p>\n";

    // The verdict: the word, a sentence, and what kept the meter from passing. A point of the
    // plan passed when every run of it did.
    std::size_t passed = 0;
    for (std::size_t i = 0; i < run.plan.points.size(); ++i) {
        // Starts false for a point with no repeats, which the loop below would otherwise leave
        // standing as passed without a single run.
        bool all = run.plan.points[i].repeats > 0;
        for (int r = 0; r < run.plan.points[i].repeats; ++r) {
            bool this_run = false;
            for (const verify::PointResult& res : meter.points) {
                this_run = this_run || (res.point_index == static_cast<int>(i) &&
                                        res.repeat == r && res.verdict == PointVerdict::pass);
            }
            all = all && this_run;
        }
        // The bool adds 0 or 1: a point with three repeats of which two passed adds 0.
        passed += all;
    }
    const verify::Verdict verdict = meter.verdict.value;
    // The verdict's name serves as the CSS class, and its number as the index into
    // verdict_sentence, so the sentences must stand in the order of the enum's values.
    h += "<div class=\"verdict " + std::string(verify::verdict_name(verdict)) +
         "\"><span class=\"word\">" + esc(verdict_word(verdict, language)) + "</span>: " +
         esc(w.verdict_sentence[static_cast<int>(verdict)]) + " (" +
         esc(w.points_passed(passed, run.plan.points.size())) + ")";
    // What the table below does not show already (each point's figures, word and reason).
    std::vector<std::string> why;
    for (const verify::Reason& r : meter.verdict.reasons) {
        if (r.code != verify::ReasonCode::point_not_passed &&
            r.code != verify::ReasonCode::not_measured)
            why.push_back(reason_text(r, language));
    }
    // Without such reasons the list is left out altogether, as an empty one would still take up
    // space in the box.
    if (!why.empty()) {
        h += "\n<ul>\n";
        for (const std::string& r : why) h += "<li>" + esc(r) + "</li>\n";
        h += "</ul>";
    }
    h += "</div>\n";

    // The meter and the run beside the plan and the reference (columns of about one height).
    h += "<div class=\"columns\">\n<div>\n<h2>" + esc(w.meter_heading) +
         "</h2>\n<table class=\"facts\">\n";
    h += fact(w.serial, id.serial);
    h += fact(w.port, id.port);
    h += fact(w.device_pair, pair_text(id));
    h += fact(w.software_version, version_text(id, w));
    h += "</table>\n<h2>" + esc(w.run_heading) + "</h2>\n<table class=\"facts\">\n";
    h += fact(w.station, run.station);
    h += fact(w.operator_name, run.operator_name);
    h += fact(w.started, local_text(run.started));
    // The end time is optional, and its row is left out for a run that has none.
    if (run.finished) h += fact(w.finished, local_text(*run.finished));
    // A status other than finished or aborted is worded as running.
    h += fact(w.status, text(run.status == verify::RunStatus::finished  ? w.status_finished
                             : run.status == verify::RunStatus::aborted ? w.status_aborted
                                                                        : w.status_running));
    h += fact(w.program, run.program_version);
    if (!extras.run_id.empty()) h += fact(w.run_id, extras.run_id);
    h += "</table>\n</div>\n<div>\n<h2>" + esc(w.plan_heading) + "</h2>\n<table class=\"facts\">\n";
    h += fact(w.plan_name, run.plan.name);
    if (!run.plan_file.empty()) h += fact(w.plan_file, run.plan_file);
    const bool flying = run.plan.method == verify::Method::flying;
    h += fact(w.method, text(flying ? w.method_flying : w.method_standing));
    // The zero flow is stated for the standing method alone; under the flying method the plan's
    // value is not shown.
    if (!flying)
        h += fact(w.zero_flow, plain(run.plan.zero_flow_l_h, language) + " " + text(w.unit_l_h));
    h += fact(w.reg, text(run.plan.reg == verify::Register::positive ? w.register_positive
                                                                     : w.register_total));
    h += fact(w.decision, text(run.plan.decision == verify::Decision::guarded ? w.decision_guarded
                                                                              : w.decision_simple) +
                              " (" + text(w.stated_figures_note) + ")");
    h += "</table>\n<h2>" + esc(w.reference_heading) + "</h2>\n<table class=\"facts\">\n";
    // A typed reference is stated by its kind alone. A reference meter is identified by the same
    // serial, port, pair and version as the meter under test.
    if (run.reference.typed) {
        h += fact(w.reference_kind, text(w.reference_typed));
    } else {
        const verify::MeterIdentity& ref = run.reference.meter;
        h += fact(w.reference_kind, text(w.reference_meter));
        h += fact(w.serial, ref.serial);
        h += fact(w.port, ref.port);
        h += fact(w.device_pair, pair_text(ref));
        h += fact(w.software_version, version_text(ref, w));
    }
    // Stated for both kinds of reference, since it comes from the plan and not from a meter.
    h += fact(w.reference_uncertainty,
              plain(run.plan.reference_uncertainty_percent, language) + " " +
                  text(w.unit_percent_k2));
    h += "</table>\n</div>\n</div>\n\n";
    // The points.
    h += "<h2>" + esc(w.points_heading) + "</h2>\n<table class=\"points\">\n<thead><tr>";
    // Nine headings, in the order in which the loop below writes its cells; a new column needs a
    // change in both places and in the colspan of the reason row.
    for (std::string_view head :
         {w.col_point, w.col_nominal_flow, w.col_mean_flow, w.col_v_ref, w.col_v_meter, w.col_error,
          w.col_uncertainty, w.col_mpe, w.col_verdict})
        h += "<th>" + esc(head) + "</th>";
    h += "</tr></thead>\n<tbody>\n";
    std::vector<CurvePoint> curve;
    for (const Row& row : rows) {
        const verify::PointResult* r = row.result;
        // These stay empty where a figure is missing, so the row keeps all its cells and the
        // columns stay aligned.
        std::string e, u, mean, v_ref, v_meter;
        if (r) {
            if (r->mean_flow_l_h > 0) mean = figure(r->mean_flow_l_h, 1, language);
            if (r->v_ref_l) v_ref = volume(*r->v_ref_l, language);
            if (r->v_meter_l) v_meter = volume(*r->v_meter_l, language);
            // The stated figures, printed exactly as they were decided on.
            if (r->error_percent && r->uncertainty_percent) {
                // Both figures are needed, because they are stated together and printed with one
                // common number of decimals. The error also carries its sign.
                const verify::StatedFigures s =
                    verify::state_figures(*r->error_percent, *r->uncertainty_percent);
                e = figure(s.error_percent, s.decimals, language, true);
                u = figure(s.uncertainty_percent, s.decimals, language);
            }
            if (r->error_percent && r->uncertainty_percent) {
                // The curve gets the unrounded figures. Without a mean flow above zero the point
                // is placed at its nominal flow: mean 0 and nominal 120 put it at 120.
                curve.push_back({row.label,
                                 r->mean_flow_l_h > 0 ? r->mean_flow_l_h : r->nominal_flow_l_h,
                                 *r->error_percent, *r->uncertainty_percent, r->verdict});
            }
        }
        // The result's own limit goes before the plan's, so a plan changed under the run does not
        // alter the row of a point already measured.
        const double mpe = r ? r->mpe_percent : row.mpe;
        const std::string css =
            r ? std::string(verify::point_verdict_name(r->verdict)) : "no_result";
        const std::string_view word =
            r ? point_verdict_word(r->verdict, language) : w.not_measured;
        h += "<tr><td>" + esc(row.label) +
             (row.run_words.empty() ? "" : " <small>(" + esc(row.run_words) + ")</small>") +
             "</td>" + cell(plain(r ? r->nominal_flow_l_h : row.nominal_flow, language), true) +
             cell(mean, true) + cell(v_ref, true) + cell(v_meter, true) + cell(e, true) +
             cell(u, true) + cell("±" + plain(mpe, language), true) +
             "<td class=\"verdict-word " + css + "\">" + esc(word) + "</td></tr>\n";
        if (r && r->reason) {
            // The empty first cell and the span of 8 fill the nine columns, so the reason starts
            // under the figures and not under the label.
            h += "<tr class=\"reason\"><td></td><td colspan=\"8\">" +
                 esc(reason_text(*r->reason, language)) + "</td></tr>\n";
        }
    }
    h += "</tbody>\n</table>\n";

    // The error curve.
    std::vector<MpeAtFlow> mpe;
    // Limits come from the plan and not from the results, so points without a measurement
    // contribute theirs as well.
    for (const verify::PlanPoint& p : run.plan.points) mpe.push_back({p.flow_l_h, p.mpe_percent});
    h += "<h2>" + esc(w.curve_heading) + "</h2>\n";
    h += render_error_curve(curve, mpe, text(w.curve_heading) + ": " + id.serial, language);

    // Signatures.
    h += "<h2>" + esc(w.signatures_heading) + "</h2>\n<div class=\"signatures\">\n";
    // The role and its three captions make four items, which fill one row of the four-column grid
    // in kStyle.
    for (std::string_view role : {w.verified_by, w.checked_by}) {
        h += "<div>" + esc(role) + "</div>";
        for (std::string_view caption : {w.name, w.signature, w.date})
            h += "<div><div class=\"line\"></div><div class=\"caption\">" + esc(caption) +
                 "</div></div>";
        h += "\n";
    }
    h += "</div>\n</body>\n</html>\n";
    return h;
}

std::string write_certificate(const std::string& directory, const verify::Run& run,
                              const verify::MeterResult& meter, Language language,
                              const CertificateExtras& extras) {
    const std::string name = certificate_file_name(meter.identity.serial, run.started);
    const std::string stem = name.substr(0, name.size() - 5);  // without ".html"
    // An empty directory stays empty, which leaves the path relative to the working directory;
    // adding a slash would point it at the root. Both kinds of slash count as an ending.
    const std::string folder =
        directory.empty() || directory.back() == '/' || directory.back() == '\\' ? directory
                                                                                 : directory + "/";
    std::string path = folder + name;
    std::error_code ec;
    // The name depends on the serial and the run's start, so writing the same certificate again
    // meets its earlier file; the next names end in "-2", "-3" and so on. With an error code,
    // exists does not throw but returns false, which ends the search with the current path.
    for (int n = 2; std::filesystem::exists(path_from_utf8(path), ec); ++n)
        path = folder + stem + "-" + std::to_string(n) + ".html";
    // The page is rendered in full before the writing begins, so an exception while rendering
    // leaves no partial file behind.
    write_whole_file(path, render_certificate(run, meter, language, extras));
    return path;
}

}  // namespace qvt::poll
