/*
 * Builds the stand report as one self-contained HTML page. render_report judges the devices first,
 * then appends to a single string in page order: headline, run table, device overview, and one
 * section per device with its statistics, chart and failed cycles. Devices, verdicts and charts
 * are parallel lists joined by index. Text passes through esc() where it enters the markup, mostly
 * inside cell(), while the style sheet, the verdict keys and the base64 chart data go in as they
 * are.
 */
#include "presentation/report.h"

#include <cstdio>
#include <initializer_list>

#include "presentation/svg_plot.h"

namespace qvt::poll {

namespace {

// The class names PASS, FAIL and INCOMPLETE are the verdict keys themselves, so renaming a key
// loses its colour. The text is written into the style element unescaped and must not contain a
// closing style tag.
constexpr std::string_view kStyle = R"(
@page { size: A4; margin: 12mm; }
* { box-sizing: border-box; }
body { font-family: "DejaVu Sans", Verdana, Arial, Helvetica, sans-serif; font-size: 10pt;
       color: #111; margin: 0 auto; max-width: 190mm; padding: 6mm 0; }
h1 { font-size: 16pt; margin: 0 0 4mm; }
h2 { font-size: 13pt; margin: 0 0 3mm; }
h3 { font-size: 11pt; margin: 4mm 0 2mm; }
table { border-collapse: collapse; width: 100%; margin: 0 0 3mm; }
th, td { border: 1px solid #999; padding: 1.2mm 1.6mm; text-align: left; vertical-align: top;
         overflow-wrap: anywhere; }
th { background: #eee; }
table.summary th { overflow-wrap: normal; }
td.q { white-space: nowrap; }
thead { display: table-header-group; }
tr, img, .verdict { break-inside: avoid; page-break-inside: avoid; }
td.n { text-align: right; font-variant-numeric: tabular-nums; white-space: nowrap; }
table.summary { font-size: 8pt; }
table.summary th, table.summary td { padding: 0.8mm 1mm; }
table.run th { width: 30%; }
.PASS { color: #05701d; font-weight: bold; }
.FAIL { color: #b00020; font-weight: bold; }
.INCOMPLETE { color: #8a5a00; font-weight: bold; }
span.PASS, span.FAIL, span.INCOMPLETE { white-space: nowrap; }
.verdict { border: 2px solid currentColor; padding: 2mm 3mm; margin: 0 0 4mm; }
section.device { break-before: page; page-break-before: always; }
img.chart { display: block; width: 100%; height: auto; margin: 2mm 0; }
ul.reasons { margin: 0 0 3mm; }
.note { color: #555; }
@media print { body { padding: 0; max-width: none; } }
)";

std::string esc(std::string_view text) {
    return xml_escape(text);
}

// Maps the fixed English key to the reader's word. A key other than PASS and INCOMPLETE reads as a
// failure, so an unexpected one cannot look like a pass.
std::string_view word_of(std::string_view key, const Wording& words) {
    return key == "PASS" ? words.pass : key == "INCOMPLETE" ? words.incomplete : words.fail;
}

// The class keeps the verdict's colour whatever the language.
std::string verdict_span(std::string_view key, const Wording& words) {
    // The key goes into the attribute unescaped, so it must be one of the fixed keys and not free
    // text.
    return "<span class=\"" + std::string(key) + "\">" + esc(word_of(key, words)) + "</span>";
}

// The device's word, and how far it got when its run was cut short.
std::string verdict_span(const Verdict& v, const Wording& words) {
    return verdict_span(v.word(), words) + (v.progress.empty() ? "" : " " + esc(v.progress));
}

std::string joined(const std::vector<std::string>& items, std::string_view none) {
    if (items.empty()) return std::string(none);
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

// One decimal, rounded: 2 of 3 gives "66.7", but 2999 of 3000 gives "100.0", so a device with a
// failed cycle can still show 100.0. No cycles at all gives "0.0" instead of a division by zero.
std::string percent(std::uint64_t part, std::uint64_t whole) {
    char buf[32];
    std::snprintf(
        buf, sizeof buf, "%.1f",
        whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole));
    return buf;
}

// Escapes its text, so callers pass it raw; escaped text would be escaped twice. Cells that hold a
// verdict span are therefore written out by hand.
std::string cell(const std::string& text, bool numeric = false) {
    return std::string(numeric ? "<td class=\"n\">" : "<td>") + esc(text) + "</td>";
}

std::string device_name(const DeviceTally& d) {
    return d.port() + " " + d.device();
}

}  // namespace

// Three bytes become four digits of six bits each, and a short last group is padded with "=". The
// output has no line breaks, as a data URI needs.
std::string base64(std::string_view bytes) {
    static constexpr char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // The exact final length, with the group count rounded up: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Each byte goes through unsigned char first: a plain char may be signed, and a UTF-8 byte
        // above 127 would then spread ones over the higher bits.
        const auto n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16 |
                       static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                       static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 2]));
        out += kDigits[n >> 18 & 63];
        out += kDigits[n >> 12 & 63];
        out += kDigits[n >> 6 & 63];
        out += kDigits[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes are left, placed at the top of the group with zeros below. The single
        // byte "A" (0x41) gives 16, 16 and two pads: "QQ==".
        unsigned n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) n |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += kDigits[n >> 18 & 63];
        out += kDigits[n >> 12 & 63];
        // Two bytes fill part of a third digit: "AB" gives "QUI=".
        out += rest == 2 ? kDigits[n >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// charts[i] is the SVG for devices[i]; the list may be shorter than the devices, and an empty
// entry means no chart.
std::string render_report(const StandRun& run, const std::vector<DeviceTally>& devices,
                          const std::vector<std::string>& charts, Language language) {
    const Wording& w = wording(language);
    // Judged in the report's language, because the reasons come back as finished sentences. The
    // reference below points into this object, which must stay alive until the page is done.
    const RunVerdict verdict = judge_run(devices, run.min_ok_percent, *w.verdict_words);
    const std::vector<Verdict>& verdicts = verdict.verdicts;
    const std::size_t failed = verdict.failed;
    const std::size_t incomplete = verdict.incomplete;
    const bool all_pass = verdict.pass();
    const std::string word(verdict.word);
    std::string headline = esc(word_of(word, w)) + ": ";
    // Failures are named before unfinished devices: with 1 failed and 2 incomplete of 4, the count
    // shown is "1 of 4 devices", and the unfinished ones appear in the table below.
    if (all_pass) {
        headline += esc(w.every_device);
    } else if (failed > 0) {
        headline += esc(w.devices_of(failed, devices.size()));
    } else {
        headline += esc(w.devices_of(incomplete, devices.size()) + std::string(w.not_to_the_end));
    }
    // The wording is held as string_view, which cannot be added to a std::string with +.
    const auto text = [](std::string_view s) { return std::string(s); };

    std::string h;
    h += "<!DOCTYPE html>\n<html lang=\"" + text(w.html_lang) +
         "\">\n<head>\n<meta charset=\"utf-8\">\n";
    // Nothing on the page may reach out: no script, no fetch, images only from the page itself.
    h += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
         "img-src data:; style-src 'unsafe-inline'\">\n";
    h += "<title>" + esc(w.report_title) + ": " + esc(run.start) + "</title>\n<style>" +
         std::string(kStyle) + "</style>\n</head>\n<body>\n";
    h += "<h1>" + esc(w.report_title) + "</h1>\n";
    // The paragraph takes the key as its class, and its border follows through currentColor.
    h += "<p class=\"verdict " + word + "\">" + headline +
         (run.interrupted ? esc(w.stopped_early_note) : "") + "</p>\n";

    h += "<h3>" + esc(w.run_heading) + "</h3>\n<table class=\"run\">\n";
    // Appends straight to the page, so the order of the calls is the order of the rows.
    auto run_row = [&](std::string_view name, const std::string& value) {
        h += "<tr><th>" + esc(name) + "</th>" + cell(value) + "</tr>\n";
    };
    const std::string none(w.none);
    run_row(w.program, run.program);
    run_row(w.start, run.start);
    run_row(w.end, run.end);
    run_row(w.ports, joined(run.ports, none));
    std::vector<std::string> names;
    for (const DeviceTally& d : devices) names.push_back(device_name(d));
    run_row(w.devices, joined(names, none));
    run_row(w.services, joined(run.services, none));
    run_row(w.limits_row, joined(run.limits, none));
    run_row(w.minimum_ok, format_number(run.min_ok_percent) + text(w.of_cycles));
    std::string rounds;
    // Planned rounds take precedence over a planned time: "40 of 100 planned", else "40 (3600 s
    // planned)", else "40 (until stopped)".
    if (run.planned_rounds) {
        rounds = w.rounds_of_planned(run.rounds, *run.planned_rounds);
    } else if (run.planned_seconds) {
        rounds =
            std::to_string(run.rounds) + w.seconds_planned(format_number(*run.planned_seconds));
    } else {
        rounds = std::to_string(run.rounds) + text(w.until_stopped);
    }
    run_row(w.rounds, rounds);
    run_row(w.stopped_early, text(run.interrupted ? w.yes_stopped : w.no));
    h += "</table>\n";

    // The names go in a thead because the style sheet makes it a header group, which repeats on
    // each printed page of a long table.
    const auto head = [&](std::initializer_list<std::string_view> names) {
        std::string row = "<thead><tr>";
        for (std::string_view n : names) row += "<th>" + esc(n) + "</th>";
        return row + "</tr></thead>\n";
    };
    h += "<h3>" + esc(w.devices) + "</h3>\n<table>\n" +
         head({w.port, w.device, w.software_version, w.cycles, w.ok_percent, w.verdict}) +
         "<tbody>\n";
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const DeviceTally& d = devices[i];
        // A version that was not read leaves this cell blank; the device's own section below says
        // why.
        h += "<tr>" + cell(d.port()) + cell(d.device()) + cell(d.text_of("software_version")) +
             cell(std::to_string(d.cycles()), true) + cell(percent(d.ok(), d.cycles()), true) +
             "<td>" + verdict_span(verdicts[i], w) + "</td></tr>\n";
    }
    h += "</tbody>\n</table>\n";

    // The style sheet starts each of these sections on a new printed page, so one device can be
    // handed out alone.
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const DeviceTally& d = devices[i];
        const Verdict& v = verdicts[i];
        h += "<section class=\"device\">\n<h2>" + esc(device_name(d)) + ": " + verdict_span(v, w) +
             "</h2>\n";
        h += "<table class=\"run\">\n";
        h += "<tr><th>" + esc(w.port) + "</th>" + cell(d.port()) + "</tr>\n";
        h += "<tr><th>" + esc(w.device_pair) + "</th>" + cell(d.device()) + "</tr>\n";
        const std::string version = d.text_of("software_version");
        h += "<tr><th>" + esc(w.software_version) + "</th>" +
             cell(version.empty() ? text(w.not_polled_version) : version) + "</tr>\n";
        h += "<tr><th>" + esc(w.cycles) + "</th>" +
             cell(std::to_string(d.cycles()) + ", " + text(w.ok_of_cycles) + " " +
                  std::to_string(d.ok()) + " (" + percent(d.ok(), d.cycles()) + "%)") +
             "</tr>\n<tr><th>" + esc(w.rounds) + "</th>" + cell(std::to_string(d.rounds()), true) +
             "</tr>\n</table>\n";
        if (!v.reasons.empty()) {
            h += "<ul class=\"reasons FAIL\">\n";
            for (const std::string& r : v.reasons) h += "<li>" + esc(r) + "</li>\n";
            h += "</ul>\n";
        }
        if (!d.stats().empty()) {
            h += "<table class=\"summary\">\n" +
                 head({w.quantity, w.samples, w.ok_percent, w.min, w.mean, w.max, w.std_dev,
                       w.limits_row, w.outside, w.worst, w.verdict}) +
                 "<tbody>\n";
            for (const QuantityStats& s : d.stats()) {
                std::string mean, sd, lo, hi, worst;
                // A quantity without one good sample keeps its figures blank, so that no zero is
                // mistaken for a measurement.
                if (s.ok > 0 && s.quantity->numeric) {
                    lo = format_number(s.min);
                    hi = format_number(s.max);
                    mean = format_number(s.mean);
                    // The deviation is optional, and its cell stays blank when there is none.
                    if (const auto x = s.stddev()) sd = format_number(*x);
                } else if (s.ok > 0) {
                    lo = s.first_text;
                    // For text quantities the min and max columns hold the first and the last
                    // text; when the text did not vary, both show the same one.
                    hi = s.text_varies ? s.last_text : s.first_text;
                }
                // Without an expectation the limits, outside, worst and verdict cells stay empty,
                // so an unchecked quantity does not look like a passed one.
                if (s.expect)
                    worst = s.expect->text ? s.worst_text : s.worst ? format_number(*s.worst) : "";
                h += "<tr><td class=\"q\">" + esc(s.quantity->name) + "</td>" +
                     cell(std::to_string(s.samples), true) + cell(percent(s.ok, s.samples), true) +
                     cell(lo, true) + cell(mean, true) + cell(hi, true) + cell(sd, true) +
                     cell(s.expect ? s.expect->limits_text() : "") +
                     cell(s.expect ? std::to_string(s.outside) : "", true) + cell(worst, true) +
                     "<td>" + (s.expect ? verdict_span(s.pass() ? "PASS" : "FAIL", w) : "") +
                     "</td></tr>\n";
            }
            h += "</tbody>\n</table>\n";
        }
        if (i < charts.size() && !charts[i].empty()) {
            // Embedded as data because the page's own policy admits no other image source. Base64
            // has no characters that need escaping in an attribute.
            h += "<img class=\"chart\" alt=\"" + esc(text(w.chart_of) + device_name(d)) +
                 "\" src=\"data:image/svg+xml;base64," + base64(charts[i]) + "\">\n";
        }
        h += "<h3>" + esc(w.failed_heading) + "</h3>\n";
        if (d.failure_count() == 0) {
            h += "<p class=\"note\">" + esc(w.no_failures) + "</p>\n";
        } else {
            h += "<table>\n" + head({w.time, w.service, w.outcome, w.error_or_reply}) + "<tbody>\n";
            for (const FailedCycle& f : d.failures()) {
                // The record's error text is English; a language of its own says what the
                // outcome means, with the reply's bytes.
                std::string what = f.error;
                // Null for English, where the error text already fits the reader.
                if (w.outcome_text) {
                    what = text(w.outcome_text(f.outcome));
                    if (!f.reply.empty()) what += ": " + f.reply;
                }
                h += "<tr>" + cell(f.time) + cell(std::to_string(f.service), true) +
                     cell(f.outcome) + cell(what) + "</tr>\n";
            }
            h += "</tbody>\n</table>\n";
            // The tally counts more failures than it lists when there are many, and the reader
            // must be told that the table is cut.
            if (d.failure_count() > d.failures().size()) {
                h += "<p class=\"note\">" +
                     esc(w.first_failures(d.failures().size(), d.failure_count())) + "</p>\n";
            }
        }
        h += "</section>\n";
    }
    h += "</body>\n</html>\n";
    return h;
}

}  // namespace qvt::poll
