// What the set-up page points out before a run starts.
#pragma once

#include <string>
#include <vector>

namespace qvt::stand_app {

// A meter of the set-up as the checks see it.
struct SetupMeter {
    std::string address;           // "PORT@SKU:ADR"
    std::string serial;            // as typed or scanned
    std::string software_version;  // from the scan; empty when not known
    bool reference = false;
};

struct SetupProblems {
    std::vector<std::string> blocking;  // the run cannot start so
    std::vector<std::string> warnings;  // the operator may start all the same
};

// In Russian, for the window: no meter under test; a meter without a serial; a serial given
// to two meters (blocking, compared as clean_serial keeps them); the same address
// twice (blocking); meters under test whose software versions differ (a warning naming the
// odd ones out).
SetupProblems check_setup(const std::vector<SetupMeter>& meters);

// A serial as it is kept everywhere (verify::clean_serial): without surrounding spaces, tabs
// and line ends (a scanner may send them); letter case counts.
std::string clean_serial(const std::string& typed);

}  // namespace qvt::stand_app
