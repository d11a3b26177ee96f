// The chart's series, gathered from the records of a run: one panel per polled quantity.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cycle_record.h"
#include "svg_plot.h"

namespace qvt::poll {

// Panels for the polled services: flow (100), volumes (101), temperature and density (99).
// Every cycle of such a service adds a point to each series of its panels: its value when
// the cycle decoded a reply of that service, a gap otherwise. The flow carries the sign of
// its direction.
class PlotCollector {
  public:
    explicit PlotCollector(const std::vector<std::uint8_t>& services);

    void add(const CycleRecord& record);

    const std::vector<PlotPanel>& panels() const { return panels_; }

  private:
    int flow_ = -1;  // index of each panel, -1 when not polled
    int volume_ = -1;
    int temperature_ = -1;
    int density_ = -1;
    std::vector<PlotPanel> panels_;
};

// "qvt-poll /dev/ttyUSB0: services 100, 101".
std::string plot_title(const std::string& port, const std::vector<std::uint8_t>& services);

}  // namespace qvt::poll
