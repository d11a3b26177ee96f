// The chart's series: which panels a run gets, signed flow, and gaps where cycles failed.
#include "presentation/plot_series.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "hex.h"

namespace {

using namespace qvt;
using namespace qvt::poll;
using qvt::test::frames_hex;

// Builds the record a poll would leave for one request, with its times counted from the clock's
// epoch: `second` 1 gives a send at 1 s and a read at 1.1 s. A null `reply_hex` stands for silence
// on the line; anything else becomes the received bytes, so short or foreign replies can be passed
// in as they are.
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
        r.read.bytes = frames_hex(reply_hex);  // "cs": the frame's checksum
    }
    // The check gets nothing but the record, so the service, request, read kind and bytes must all
    // be filled in before it. Called earlier, it would judge a half-built cycle.
    check_reply(r);
    return r;
}

// Drops the times and keeps one entry per point, in order. An empty entry is a gap, so a
// comparison with the result also checks how many points a series has and where its gaps lie.
std::vector<std::optional<double>> values(const PlotSeries& s) {
    std::vector<std::optional<double>> out;
    for (const PlotPoint& p : s.points) out.push_back(p.value);
    return out;
}

// The services are given out of order (101, 0, 99, 100, 11), yet flow is expected first and
// operating time last: the panels have an order of their own. No cycle is added, so panels and
// series must exist from construction on.
TEST(PlotCollector, OnePanelPerPolledQuantityInEitherLanguage) {
    EXPECT_TRUE(PlotCollector({0, 1, 2, 252}).panels().empty());
    struct Case {
        Language language;
        std::vector<std::string> panels;
        std::string total;
        std::string note, one_note;
    };
    const std::vector<Case> cases = {
        {Language::english,
         {"Flow [l/h]", "Volume, change since the first reading [l]", "Temperature [°C]",
          "Density [kg/m³]", "Operating time [h]"},
         "Total",
         "Services 0, 1, 252: nothing to chart (no numeric values)",
         "Service 2: nothing to chart (no numeric values)"},
        {Language::russian,
         {"Расход [л/ч]", "Объём, изменение с первого показания [л]", "Температура [°C]",
          "Плотность [кг/м³]", "Время работы [ч]"},
         "Суммарный",
         "Сервисы 0, 1, 252: нечего показать на графике (нет числовых значений)",
         "Сервис 2: нечего показать на графике (нет числовых значений)"},
    };
    for (const Case& c : cases) {
        const PlotCollector all({101, 0, 99, 100, 11}, {}, c.language);
        std::vector<std::string> names;
        for (const PlotPanel& p : all.panels()) names.push_back(p.quantity + " [" + p.unit + "]");
        EXPECT_EQ(names, c.panels);
        ASSERT_EQ(all.panels()[1].series.size(), 3u);
        EXPECT_EQ(all.panels()[1].series[2].name, c.total);
        EXPECT_EQ(all.panels()[4].series.size(), 4u);
        // What has nothing numeric is named, not left out silently.
        EXPECT_EQ(plot_note({0, 1, 252, 100, 0}, c.language), c.note);
        // A single service takes the singular wording, and a list in which every service has a
        // panel gives an empty note. In the longer list above, 0 is given twice but named once,
        // and 100 is left out.
        EXPECT_EQ(plot_note({2}, c.language), c.one_note);
        EXPECT_EQ(plot_note({100, 11}, c.language), "");
    }
    EXPECT_EQ(plot_title("/dev/ttyUSB0", {100}, Language::english),
              "qvt-poll /dev/ttyUSB0: service 100");
    EXPECT_EQ(plot_title("/dev/ttyUSB0", {100, 101}, Language::russian),
              "qvt-poll /dev/ttyUSB0: сервисы 100, 101");
}

// A totaliser of 1.2 million litres moving by centilitres: the change since the first reading
// is drawn, and the legend says where it started.
TEST(PlotCollector, VolumesAsTheChangeSinceTheFirstReading) {
    PlotCollector plot({101});
    // V+ 1200000.00 l, V- 10.00 l; then V+ 1200000.50 l.
    plot.add(cycle(101, 1, "01 01 01 01 65 00 0E 27 07 00 00 E8 03 00 00 00 00 cs"));
    plot.add(cycle(101, 2, nullptr));
    plot.add(cycle(101, 3, "01 01 01 01 65 32 0E 27 07 00 00 E8 03 00 00 00 00 cs"));
    const auto& p = plot.panels().at(0);
    const std::optional<double> gap;
    // The silent second cycle leaves a gap but does not move the starting point: the third reading
    // is still measured from the first, 1200000.50 − 1200000.00 = 0.5.
    EXPECT_EQ(values(p.series[0]), (std::vector<std::optional<double>>{0.0, gap, 0.5}));
    EXPECT_EQ(values(p.series[1]), (std::vector<std::optional<double>>{0.0, gap, 0.0}));
    EXPECT_EQ(p.series[0].name, "Forward − 1200000.00");
    EXPECT_EQ(p.series[1].name, "Reverse − 10.00");
    // The total is forward less reverse, 1200000.00 − 10.00. The starting value joins the name
    // only once there is a reading; with none, the series is plainly "Total".
    EXPECT_EQ(p.series[2].name, "Total − 1199990.00");
}

// Durations in hours, all four.
TEST(PlotCollector, ServiceElevenHasItsFourDurations) {
    PlotCollector plot({11});
    plot.add(cycle(11, 1, "01 01 01 01 0B 10 0E 00 00 CD 5F 01 00 00 00 00 00 00 A3 02 00 cs"));
    const auto& p = plot.panels().at(0);
    ASSERT_EQ(p.series.size(), 4u);
    EXPECT_EQ(values(p.series[0]), (std::vector<std::optional<double>>{1.0}));
    // The frame carries seconds, low byte first: CD 5F 01 00 is 90061 s, about 25.017 h. That
    // quotient has no exact binary form, hence the tolerance; 3600 s and 172800 s divide evenly
    // into 1 and 48 and are compared exactly.
    EXPECT_NEAR(*p.series[1].points[0].value, 90061.0 / 3600, 1e-9);
    EXPECT_EQ(values(p.series[2]), (std::vector<std::optional<double>>{0.0}));
    EXPECT_EQ(values(p.series[3]), (std::vector<std::optional<double>>{48.0}));
}

// The cycles of several services are mixed in one collector to show that each adds points to its
// own service's panels and to no others.
TEST(PlotCollector, SignedFlowAndGapsForFailedCycles) {
    PlotCollector plot({100, 101, 99});
    // 39 30 00 00 is 12345 in tenths of a litre per hour, and the last data byte is the sign in
    // ASCII: 2B is "+", 2D is "-".
    plot.add(cycle(100, 1, "01 01 01 01 64 39 30 00 00 2B cs"));  // 1234.5 forward
    plot.add(cycle(100, 2, "01 01 01 01 64 0A 00 00 00 2D cs"));  // 1.0 reverse
    plot.add(cycle(100, 3, nullptr));                             // no reply
    // The request was for service 100 but the reply names 63, which is 99. It must leave a gap in
    // the flow and add no point to temperature or density, though its data would read as 25 and
    // 998.
    plot.add(cycle(100, 4, "01 01 01 01 63 19 00 E6 03 cs"));     // another service's reply
    // The volumes are 0.05 l and 1.30 l, not zero, but as the first reading they are drawn as a
    // change of 0.
    plot.add(cycle(101, 5, "01 01 01 01 65 05 00 00 00 00 00 82 00 00 00 00 00 cs"));
    plot.add(cycle(101, 6, "01 01 01 01 65 05"));  // too short
    plot.add(cycle(99, 7, "01 01 01 01 63 19 00 E6 03 cs"));
    plot.add(cycle(0, 8, "01 01 01 01 00 cs"));               // not charted
    plot.add(cycle(99, 9, "01 01 05 07 63 19 00 E6 03 cs"));  // another device's reply: a gap

    const auto& panels = plot.panels();
    // Flow, volume, temperature and density: service 99 brings two panels, and the cycle of
    // service 0 brings none.
    ASSERT_EQ(panels.size(), 4u);
    const std::optional<double> gap;
    EXPECT_EQ(values(panels[0].series[0]),
              (std::vector<std::optional<double>>{1234.5, -1.0, gap, gap}));
    EXPECT_EQ(values(panels[1].series[0]), (std::vector<std::optional<double>>{0.0, gap}));
    EXPECT_EQ(values(panels[1].series[2]), (std::vector<std::optional<double>>{0.0, gap}));
    EXPECT_EQ(values(panels[2].series[0]), (std::vector<std::optional<double>>{25, gap}));
    EXPECT_EQ(values(panels[3].series[0]), (std::vector<std::optional<double>>{998, gap}));
    // A reading is placed at the end of its reply window.
    EXPECT_EQ(panels[0].series[0].points[0].time,
              SystemTime(std::chrono::seconds(1)) + std::chrono::milliseconds(100));
}

}  // namespace

namespace {

// Limits go with their quantity's series, in the panel's units; a text limit and a volume's
// (whose panel shows changes, not the totals the limit is about) draw nothing.
TEST(PlotCollector, LimitsGoWithTheirSeries) {
    const std::vector<Expectation> limits = {
        parse_expectation("flow_l_h=-1300..1300"), parse_expectation("operating_time_s=0..7200"),
        parse_expectation("volume_pos_l=0..100"), parse_expectation("software_version=1.0")};
    // No cycle is added: the limits are attached when the collector is built.
    const PlotCollector c({1, 100, 101, 11}, limits);
    std::vector<std::string> limited;
    for (const PlotPanel& p : c.panels()) {
        for (const PlotSeries& s : p.series) {
            // A series counts as limited if it has either bound. A missing bound would print as -1
            // below, which keeps a one-sided limit in the list.
            if (!s.limit_lo && !s.limit_hi) continue;
            limited.push_back(s.name + " " + format_number(s.limit_lo.value_or(-1)) + ".." +
                              format_number(s.limit_hi.value_or(-1)));
        }
    }
    // The time limit is given in seconds but drawn in the panel's hours, 7200 / 3600 = 2, and it
    // lands on just one of the four durations.
    EXPECT_EQ(limited, (std::vector<std::string>{"Flow -1300..1300", "Operating time 0..2"}));
}

}  // namespace
