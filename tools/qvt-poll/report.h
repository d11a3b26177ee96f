// The test stand's record to file: one self-contained HTML page for a run (no script, nothing
// fetched, opens offline, prints on A4 with no table cut at the page's edge).
#pragma once

#include <string>
#include <vector>

#include "summary.h"

namespace qvt::poll {

struct ReportRun {
    std::string program;  // "qvt-poll 0.1.0"
    std::string start;    // times as the records show them
    std::string end;
    std::vector<std::string> ports;
    std::vector<std::string> services;  // "100", "101"
    std::vector<std::string> limits;    // "flow_l_h=1180..1220", as given
    double min_ok_percent = 100;
    bool ended_early = false;  // stopped by a signal before its planned end
};

// `charts[i]` is device i's chart as a standalone SVG document ("" for none); it is embedded
// as an image, so no chart's names can clash with another's or with the page.
std::string render_report(const ReportRun& run, const std::vector<DeviceTally>& devices,
                          const std::vector<std::string>& charts);

std::string base64(std::string_view bytes);

}  // namespace qvt::poll
