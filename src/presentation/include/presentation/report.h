// The test stand's record to file: one self-contained HTML page for a run (no script, nothing
// fetched, opens offline, prints on A4 with no table cut at the page's edge).
#pragma once

#include <string>
#include <vector>

#include "judgement/summary.h"
#include "presentation/language.h"

namespace qvt::poll {

// `charts[i]` is device i's chart as a standalone SVG document ("" for none); it is embedded
// as an image, so no chart's names can clash with another's or with the page.
// Every word of the page is in `language`; the records' column names and outcomes, and the
// limits as given, are shown as the records hold them.
std::string render_report(const StandRun& run, const std::vector<DeviceTally>& devices,
                          const std::vector<std::string>& charts,
                          Language language = Language::english);

std::string base64(std::string_view bytes);

}  // namespace qvt::poll
