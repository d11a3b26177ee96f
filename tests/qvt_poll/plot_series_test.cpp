// The chart's series: which panels a run gets, signed flow, and gaps where cycles failed.
#include "plot_series.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "hex.h"

namespace {

using namespace qvt;
using namespace qvt::poll;
using qvt::test::from_hex;

// Builds poll records by hand, with no port or clock, and feeds them to PlotCollector to check its
// panels and points. `cycle` fills in a request and a reply, where a null reply means nothing was
// received, and has check_reply judge it before the collector sees it. `values` then strips the
// times from a series so that it can be compared as a plain list.
CycleRecord cycle(std::uint8_t service, int second, const char* reply_hex) {
    CycleRecord r;
    r.service = service;
    r.sent_at = SystemTime(std::chrono::seconds(second));
    r.read_at = r.sent_at + std::chrono::milliseconds(100);
    r.written = true;
    r.request = build_request(service, FieldTexts{});
    if (reply_hex == nullptr) {
        r.read.kind = ReadOutcome::Kind::nothing_received;
    } else {
        r.read.kind = ReadOutcome::Kind::received;
        r.read.bytes = from_hex(reply_hex);
    }
    check_reply(r);
    return r;
}

std::vector<std::optional<double>> values(const PlotSeries& s) {
    std::vector<std::optional<double>> out;
    for (const PlotPoint& p : s.points) out.push_back(p.value);
    return out;
}

TEST(PlotCollector, OnePanelPerPolledQuantity) {
    EXPECT_TRUE(PlotCollector({0, 1, 2, 11, 252}).panels().empty());
    // The services are given out of order on purpose: the panels must come in their own fixed
    // order. Service 99 alone brings two of them, temperature and density.
    const PlotCollector all({101, 0, 99, 100});
    std::vector<std::string> names;
    for (const PlotPanel& p : all.panels()) names.push_back(p.quantity + " [" + p.unit + "]");
    EXPECT_EQ(names, (std::vector<std::string>{"Расход [л/час]", "Объем [л]", "Температура [°C]",
                                               "Плотность [кг/м³]"}));
    ASSERT_EQ(all.panels()[1].series.size(), 3u);
    EXPECT_EQ(all.panels()[1].series[2].name, "Суммарный");
}

TEST(PlotCollector, SignedFlowAndGapsForFailedCycles) {
    PlotCollector plot({100, 101, 99});
    // The flow is a little-endian count of tenths: 39 30 is 0x3039 = 12345, so 1234.5. The byte
    // after it gives the direction, 2B forward and 2D reverse.
    plot.add(cycle(100, 1, "01 01 01 01 64 39 30 00 00 2B 00"));  // 1234.5 forward
    plot.add(cycle(100, 2, "01 01 01 01 64 0A 00 00 00 2D 00"));  // 1.0 reverse
    plot.add(cycle(100, 3, nullptr));                             // no reply
    plot.add(cycle(100, 4, "01 01 01 01 63 19 00 E6 03"));        // another service's reply
    plot.add(cycle(101, 5, "01 01 01 01 65 05 00 00 00 00 00 82 00 00 00 00 00 F6"));
    plot.add(cycle(101, 6, "01 01 01 01 65 05"));  // too short
    plot.add(cycle(99, 7, "01 01 01 01 63 19 00 E6 03"));
    plot.add(cycle(0, 8, "01 01 01 01 00 00"));  // not charted

    const auto& panels = plot.panels();
    ASSERT_EQ(panels.size(), 4u);
    const std::optional<double> gap;
    // A failed cycle keeps its place as an empty point, so four cycles of service 100 give four
    // points.
    EXPECT_EQ(values(panels[0].series[0]),
              (std::vector<std::optional<double>>{1234.5, -1.0, gap, gap}));
    EXPECT_EQ(values(panels[1].series[0]), (std::vector<std::optional<double>>{0.05, gap}));
    EXPECT_EQ(values(panels[1].series[1]), (std::vector<std::optional<double>>{1.30, gap}));
    // Fatal because the optional is dereferenced next.
    ASSERT_TRUE(panels[1].series[2].points[0].value);
    // The total is forward minus reverse, 0.05 - 1.30; neither has an exact binary form, hence the
    // tolerance.
    EXPECT_NEAR(*panels[1].series[2].points[0].value, -1.25, 1e-9);
    EXPECT_EQ(values(panels[2].series[0]), (std::vector<std::optional<double>>{25}));
    EXPECT_EQ(values(panels[3].series[0]), (std::vector<std::optional<double>>{998}));
    // A reading is placed at the end of its reply window.
    EXPECT_EQ(panels[0].series[0].points[0].time,
              SystemTime(std::chrono::seconds(1)) + std::chrono::milliseconds(100));
}

}  // namespace
