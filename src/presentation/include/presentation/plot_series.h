// The chart's series, gathered from the records of a run: one panel per polled quantity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "judgement/verdict.h"
#include "polling/cycle_record.h"
#include "presentation/language.h"
#include "presentation/svg_plot.h"
#include "records/quantities.h"

namespace qvt::poll {

// Panels for the polled services, as the quantity table places each quantity: flow (100),
// volumes (101), temperature and density (99), the four durations of service 11 (in hours). Every
// cycle of such a service adds a point to each series of its panels: its value when the cycle is
// ok, a gap otherwise. The flow carries the sign of its direction. A totaliser's volumes are
// millions of litres that move by a few: they are drawn as the change since each one's first
// reading, which the legend names. A quantity's limits go with its series, in the panel's units
// (a volume's absolute limits have no place on a panel of changes and are left off).
class PlotCollector {
  public:
    explicit PlotCollector(const std::vector<std::uint8_t>& services,
                           const std::vector<Expectation>& expectations = {},
                           Language language = Language::english);

    void add(const CycleRecord& record);

    const std::vector<PlotPanel>& panels() const { return panels_; }

  private:
    struct Series {
        std::size_t panel;
        const Quantity* quantity;
        bool from_first = false;              // drawn as the change since its first reading
        std::optional<double> first_reading;  // then: that reading
    };
    std::vector<Series> series_;  // in the order of the panels' series
    std::vector<PlotPanel> panels_;
};

// "qvt-poll /dev/ttyUSB0: services 100, 101".
std::string plot_title(const std::string& port, const std::vector<std::uint8_t>& services,
                       Language language = Language::english);

// The polled services that give nothing to chart, named: "Services 0, 1: nothing to chart
// (no numeric values)"; empty when there are none.
std::string plot_note(const std::vector<std::uint8_t>& services,
                      Language language = Language::english);

}  // namespace qvt::poll
