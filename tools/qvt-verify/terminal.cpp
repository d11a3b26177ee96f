#include "terminal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qvt::verify {

namespace {

std::string fixed(double value, int decimals, bool sign = false) {
    char buf[64];
    std::snprintf(buf, sizeof buf, sign ? "%+.*f" : "%.*f", decimals, value);
    return buf;
}

std::string plain(double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", value);
    return buf;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.pop_back();
    std::size_t start = 0;
    while (start < s.size() && (s[start] == ' ' || s[start] == '\t')) ++start;
    return s.substr(start);
}

}  // namespace

std::optional<std::string> TerminalOperator::line(const std::string& prompt, std::stop_token stop) {
    if (stop.stop_requested()) return std::nullopt;
    out_ << "qvt-verify: " << prompt << std::flush;
    std::string text;
    if (!std::getline(in_, text) || stop.stop_requested()) {
        out_ << std::endl;
        return std::nullopt;
    }
    return trimmed(text);
}

bool TerminalOperator::ask_open(double flow_l_h, std::stop_token stop) {
    return line("open the valve to about " + plain(flow_l_h) + " l/h, then press Enter: ", stop)
        .has_value();
}

bool TerminalOperator::ask_close(std::stop_token stop) {
    if (stop.stop_requested()) {
        out_ << "qvt-verify: close the valve" << std::endl;
        return true;
    }
    return line("close the valve, then press Enter: ", stop).has_value();
}

std::optional<double> TerminalOperator::ask_reference_volume(int point_index, double target_l,
                                                             std::stop_token stop) {
    for (;;) {
        auto text = line("reference volume of point " + std::to_string(point_index + 1) +
                             " (about " + plain(target_l) + " L), in litres: ",
                         stop);
        if (!text) return std::nullopt;
        // Either decimal separator, as a person types it.
        for (char& c : *text) {
            if (c == ',') c = '.';
        }
        char* end = nullptr;
        const double value = std::strtod(text->c_str(), &end);
        if (!text->empty() && end == text->c_str() + text->size() && std::isfinite(value) &&
            value > 0) {
            return value;
        }
        out_ << "qvt-verify: '" << *text << "' is not a volume above 0" << std::endl;
    }
}

std::optional<std::string> TerminalOperator::ask_serial(int, const std::string& address,
                                                        std::stop_token stop) {
    for (;;) {
        auto text = line("serial number of " + address + " (type or scan, then Enter): ", stop);
        if (!text || !text->empty()) return text;
    }
}

void TerminalOperator::progress(const Progress& p) {
    // A line for each step; the volume as it passes only when the step begins.
    if (p.phase == last_phase_ && p.point_index == last_point_ && p.phase != Phase::point_done) {
        return;
    }
    last_phase_ = p.phase;
    last_point_ = p.point_index;
    out_ << "qvt-verify: " << p.text << std::endl;
}

void TerminalOperator::fault(const std::string& text) {
    out_ << "qvt-verify: " << text << std::endl;
}

std::string results_text(const Run& run) {
    std::string out;
    for (const MeterResult& m : run.meters) {
        out += "meter " + m.identity.serial + " (" + m.identity.port + "@" +
               std::to_string(m.identity.sku) + ":" + std::to_string(m.identity.adr) +
               ", software " + m.identity.version_at_start + ")\n";
        for (const PointResult& r : m.points) {
            out += "  point " + std::to_string(r.point_index + 1) + " " +
                   plain(r.nominal_flow_l_h) + " l/h";
            if (run.plan.points.size() > static_cast<std::size_t>(r.point_index) &&
                run.plan.points[static_cast<std::size_t>(r.point_index)].repeats > 1) {
                out += " run " + std::to_string(r.repeat + 1);
            }
            out += ": ";
            if (r.error_percent && r.uncertainty_percent) {
                out += "E = " + fixed(*r.error_percent, 3, true) +
                       " %, U = " + fixed(*r.uncertainty_percent, 3) +
                       " %, MPE = " + plain(r.mpe_percent) + " %, mean flow " +
                       fixed(r.mean_flow_l_h, 1) + " l/h: ";
            }
            out += std::string(point_verdict_name(r.verdict));
            if (!r.reason.empty()) out += " (" + r.reason + ")";
            out += "\n";
        }
        out += "  verdict: " + std::string(m.verdict.pass ? "PASS" : "FAIL") + "\n";
        for (const std::string& reason : m.verdict.reasons) out += "    " + reason + "\n";
    }
    return out;
}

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
            out += " (" + run.end_reason + ")";
        }
        out += "\n  meter " + e.meter.serial + " at " + e.meter.port + "@" +
               std::to_string(e.meter.sku) + ":" + std::to_string(e.meter.adr) + ", software " +
               e.meter.software_version_start;
        if (e.meter.software_version_end &&
            *e.meter.software_version_end != e.meter.software_version_start) {
            out += " -> " + *e.meter.software_version_end;
        }
        out += "\n";
        for (const results::HistoryEntry::Point& p : e.points) {
            const results::PointResult& r = p.result;
            out += "  point " + std::to_string(p.point_index + 1) + "/" + std::to_string(p.repeat) +
                   " " + plain(r.nominal_flow_l_h) + " l/h: ";
            if (r.error_percent && r.uncertainty_percent) {
                out += "E = " + fixed(*r.error_percent, 3, true) +
                       " %, U = " + fixed(*r.uncertainty_percent, 3) +
                       " %, MPE = " + plain(r.mpe_percent) + " %: ";
            }
            out += std::string(results::to_text(r.verdict));
            if (!r.reason.empty()) out += " (" + r.reason + ")";
            out += "\n";
        }
        out += "  verdict: ";
        if (e.meter.verdict) {
            out += std::string(results::to_text(*e.meter.verdict));
            if (!e.meter.reason.empty()) out += " (" + e.meter.reason + ")";
        } else {
            out += run.status == results::RunStatus::Aborted ? "none, the run was aborted"
                                                             : "none, the run is open";
        }
        out += "\n";
    }
    return out;
}

}  // namespace qvt::verify
