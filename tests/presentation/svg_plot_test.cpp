// The poller's SVG chart: read back as XML and checked for what a reader of it relies on.
#include "presentation/svg_plot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <limits>
#include <locale>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace qvt::poll;
using Clock = std::chrono::system_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// 2026-12-16 09:00:00 UTC.
const Clock::time_point kStart = Clock::time_point(seconds(1797411600));

// One start, end or self-closing tag as text. Nothing is unescaped here, neither `text` nor the
// values in `attr`, so the tests compare against the escaped form.
struct Tag {
    std::string name;
    std::map<std::string, std::string> attr;
    bool closing = false;
    bool self_closing = false;
    std::string text;  // character data up to the next tag, still escaped
};

// Every tag of the document in order. Declarations and comments are skipped.
std::vector<Tag> tags_of(const std::string& doc) {
    std::vector<Tag> out;
    std::size_t i = doc.find('<');
    while (i != std::string::npos) {
        // The tag ends at the first '>' after its '<', so this reader depends on the renderer
        // never leaving a raw '>' inside an attribute value.
        const std::size_t end = doc.find('>', i);
        // An unterminated tag just ends the scan here; xml_problem is the function that reports
        // it.
        if (end == std::string::npos) break;
        const std::string body = doc.substr(i + 1, end - i - 1);
        const std::size_t next = doc.find('<', end);
        if (!body.empty() && body[0] != '?' && body[0] != '!') {
            Tag t;
            std::size_t p = 0;
            if (body[0] == '/') t.closing = true, p = 1;
            // For an end tag p is 1, past the leading slash, or the search would stop on that
            // slash and give an empty name. The slash in the stop set handles a self-closing tag
            // with no attributes: "g/" gives "g".
            const std::size_t name_end = body.find_first_of(" \n\t/", p);
            t.name =
                body.substr(p, name_end == std::string::npos ? std::string::npos : name_end - p);
            t.self_closing = body.back() == '/';
            // name_end is npos for a tag that is only a name, and the attribute loop below is then
            // skipped.
            p = name_end;
            while (p != std::string::npos && p < body.size()) {
                const std::size_t eq = body.find("=\"", p);
                if (eq == std::string::npos) break;
                // The key is what lies between the last whitespace before the equals sign and that
                // sign. In `g class="series"` eq is 7, so the key starts at 2 and is "class"; the
                // value starts at 9, its closing quote is at 15, and the length is 15 - 7 - 2 = 6.
                const std::size_t key_start = body.find_last_of(" \n\t", eq) + 1;
                const std::size_t close = body.find('"', eq + 2);
                t.attr[body.substr(key_start, eq - key_start)] =
                    body.substr(eq + 2, close - eq - 2);
                p = close + 1;
            }
            // Text runs to the next '<', or to the end of the document after the last tag. An end
            // tag gets the text that follows it, which is why the text readers below skip closing
            // tags.
            t.text = doc.substr(end + 1, (next == std::string::npos ? doc.size() : next) - end - 1);
            out.push_back(std::move(t));
        }
        i = next;
    }
    return out;
}

// Checks one attribute value or one run of character data. Numeric references such as &#176; are
// refused as well, because only the five named entities are accepted.
bool entities_ok(const std::string& s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '<') return false;
        if (s[i] != '&') continue;
        // The name must be exactly what stands between '&' and the next ';'. In "A & B; C" that is
        // " B", which is no entity, so a stray ampersand fails even when a semicolon follows
        // later.
        const std::size_t semi = s.find(';', i);
        if (semi == std::string::npos) return false;
        const std::string e = s.substr(i + 1, semi - i - 1);
        if (e != "amp" && e != "lt" && e != "gt" && e != "quot" && e != "apos") return false;
    }
    return true;
}

// "" for a well-formed single-rooted SVG document, else what is wrong with it. Strict enough
// for what the renderer emits: quoted attributes, balanced tags, only the five entities.
std::string xml_problem(const std::string& doc) {
    // rfind with position 0 can match only at the very start, so this is a prefix test that does
    // not search the rest of the document.
    if (doc.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0) != 0) return "no declaration";
    // Names of the elements entered and not yet left, innermost last. An end tag must match the
    // last one, and the stack being empty means the scan is outside the root.
    std::vector<std::string> open;
    int roots = 0;
    // Starting at 1 passes over the '<' of the declaration itself, which the prefix test has
    // placed at index 0.
    std::size_t i = doc.find('<', 1);
    if (doc.substr(doc.find("?>") + 2, i - doc.find("?>") - 2).find_first_not_of(" \n") !=
        std::string::npos)
        return "text before the root";
    while (i != std::string::npos) {
        const std::size_t end = doc.find('>', i);
        if (end == std::string::npos) return "unterminated tag";
        std::string body = doc.substr(i + 1, end - i - 1);
        if (body.empty()) return "empty tag";
        if (body[0] == '/') {
            // Everything after the slash counts as the name, so an end tag with a space before its
            // '>' is reported as mismatched.
            const std::string name = body.substr(1);
            if (open.empty() || open.back() != name) return "mismatched </" + name + ">";
            open.pop_back();
        } else {
            // The slash is taken off before the name and the attributes are read; otherwise
            // "circle/" would become the element name and a trailing slash would look like an
            // unquoted attribute.
            const bool self = body.back() == '/';
            if (self) body.pop_back();
            const std::size_t name_end = body.find_first_of(" \n\t");
            const std::string name = body.substr(0, name_end);
            // This also turns away comments and further processing instructions, whose body starts
            // with '!' or '?'. tags_of would skip those, so this check is the stricter of the two.
            if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0])))
                return "bad element name";
            // The counter goes up only when no element is open, because && stops before the
            // increment for nested elements.
            if (open.empty() && ++roots > 1) return "more than one root";
            // Attributes: name="value" pairs only, each value free of < and stray &.
            std::size_t p = name_end;
            while (p != std::string::npos && p < body.size()) {
                p = body.find_first_not_of(" \n\t", p);
                if (p == std::string::npos) break;
                const std::size_t eq = body.find('=', p);
                if (eq == std::string::npos || eq + 1 >= body.size() || body[eq + 1] != '"')
                    return "unquoted attribute in <" + name + ">";
                const std::size_t close = body.find('"', eq + 2);
                if (close == std::string::npos) return "unterminated attribute in <" + name + ">";
                if (!entities_ok(body.substr(eq + 2, close - eq - 2)))
                    return "bad character in an attribute of <" + name + ">";
                // Continues after the closing quote. At the end of the body p equals its size and
                // the loop ends.
                p = close + 1;
            }
            // A self-closing element has no end tag to come, so pushing it would make the next end
            // tag look mismatched.
            if (!self) open.push_back(name);
        }
        const std::size_t next = doc.find('<', end);
        const std::string text =
            doc.substr(end + 1, (next == std::string::npos ? doc.size() : next) - end - 1);
        if (!entities_ok(text)) return "bad character in text";
        // Once the stack is empty the root has been closed, and only spaces and newlines may
        // follow it.
        if (open.empty() && text.find_first_not_of(" \n") != std::string::npos)
            return "text after the root";
        i = next;
    }
    if (!open.empty()) return "unclosed <" + open.back() + ">";
    // Reached with zero roots when the document holds nothing after its declaration.
    if (roots != 1) return "no root";
    return "";
}

// What one series drew: the number of points of each polyline, 1 for a dot, in order.
struct SeriesShape {
    std::string stroke;
    // Filled in drawing order, so {3, 1} means a three-point line followed by a lone dot.
    std::vector<std::size_t> pieces;
    std::vector<double> ys;  // every y of the series' lines and dots
};

// Reads the "x,y x,y" form of a polyline's points attribute. std::stod throws on text that is not
// a number, which fails the calling test instead of giving a wrong coordinate.
std::vector<std::pair<double, double>> points_of(const std::string& list) {
    std::vector<std::pair<double, double>> out;
    std::size_t p = 0;
    while (p < list.size()) {
        std::size_t sp = list.find(' ', p);
        // The last pair has no space after it; taking the list's size as its end also ends the
        // loop. For "1,2 3,4" the pairs end at 3 and at 7, and p goes 0, 4, 8.
        if (sp == std::string::npos) sp = list.size();
        const std::string pair = list.substr(p, sp - p);
        const std::size_t comma = pair.find(',');
        out.emplace_back(std::stod(pair.substr(0, comma)), std::stod(pair.substr(comma + 1)));
        p = sp + 1;
    }
    return out;
}

// Groups the drawn lines and dots by the series group they stand in. The key is the data-name
// attribute as written, still escaped, so series sharing a name are merged into one entry; tests
// that count series give them distinct names.
std::map<std::string, SeriesShape> series_shapes(const std::string& doc) {
    std::map<std::string, SeriesShape> out;
    // Points into the map while a series group is open and is null outside one. Adding entries to
    // a std::map does not move the existing ones, so the pointer stays valid.
    SeriesShape* current = nullptr;
    for (const Tag& t : tags_of(doc)) {
        if (t.name == "g" && !t.closing && t.attr.count("class") &&
            t.attr.at("class") == "series") {
            // The entry is made as soon as the group opens, so a series that drew nothing still
            // appears, with no pieces.
            current = &out[t.attr.at("data-name")];
            current->stroke = t.attr.at("stroke");
        } else if (t.name == "g" && t.closing) {
            // Any closing g ends the current series. This works as long as the renderer puts no
            // nested group around a series' lines or dots.
            current = nullptr;
        } else if (current && t.name == "polyline") {
            const auto pts = points_of(t.attr.at("points"));
            current->pieces.push_back(pts.size());
            for (const auto& [x, y] : pts) current->ys.push_back(y);
        } else if (current && t.name == "circle") {
            current->pieces.push_back(1);
            current->ys.push_back(std::stod(t.attr.at("cy")));
        }
    }
    return out;
}

// The class attribute is compared whole, so counting "failed" does not take in "failed-band" or
// "failed-key".
std::size_t count_class(const std::string& doc, const std::string& cls) {
    const auto tags = tags_of(doc);
    return static_cast<std::size_t>(std::count_if(tags.begin(), tags.end(), [&](const Tag& t) {
        return !t.closing && t.attr.count("class") && t.attr.at("class") == cls;
    }));
}

// Contents of the text elements of one class, in document order and still escaped.
std::vector<std::string> texts_of_class(const std::string& doc, const std::string& cls) {
    std::vector<std::string> out;
    for (const Tag& t : tags_of(doc)) {
        if (t.name == "text" && !t.closing && t.attr.count("class") && t.attr.at("class") == cls)
            out.push_back(t.text);
    }
    return out;
}

// A series from a pattern, one second a character: 'v' a value (rising), '_' a failed cycle,
// 'N' NaN, 'I' infinity, '.' no cycle at all.
PlotSeries series_from(const std::string& pattern, const std::string& name = "Q") {
    PlotSeries s{name, {}};
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        // A missing cycle leaves a gap in time but no point. A failed one, '_', does get a point,
        // with an empty value, and that difference is what the break tests depend on.
        if (pattern[i] == '.') continue;
        std::optional<double> v;
        switch (pattern[i]) {
            case 'v':
                // The value is the character's position, so "vv_v" gives 0, 1, a failure, and 3.
                v = static_cast<double>(i);
                break;
            case 'N':
                v = std::numeric_limits<double>::quiet_NaN();
                break;
            case 'I':
                // The infinity is the negative one here; the positive one is covered by the
                // degenerate inputs test.
                v = -std::numeric_limits<double>::infinity();
                break;
            default:
                break;
        }
        s.points.push_back({kStart + seconds(static_cast<int>(i)), v});
    }
    return s;
}

// The shortest way to a document: one panel with one series, the title "t" and no note.
std::string render_one(PlotSeries s, std::string quantity = "Flow", std::string unit = "l/h") {
    return render_svg_plot({PlotPanel{std::move(quantity), std::move(unit), {std::move(s)}}}, "t");
}

// Local time is part of the output; the tests fix the zone and put back the one they found.
class SvgPlot : public ::testing::Test {
  protected:
    void SetUp() override {
        // Copied into a string at once, since the setenv call that follows may invalidate the
        // pointer getenv returned.
        if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
        set_tz("UTC0");
    }
    void TearDown() override {
        if (saved_tz_) {
            // A TZ that was unset is unset again, not set to an empty string, because the C
            // library treats the two differently.
            set_tz(saved_tz_->c_str());
        } else {
            unsetenv("TZ");
            tzset();
        }
    }
    static void set_tz(const char* tz) {
        // Changing the variable is not enough by itself: tzset makes the C library read it again
        // before the next local time conversion.
        setenv("TZ", tz, 1);
        tzset();
    }

  private:
    std::optional<std::string> saved_tz_;
};

// NaN and infinity must act just as a failed cycle does. Each pattern is one second a character,
// and the pieces and the failure marks are counted separately, since failures at the edges are
// marked without splitting a line: "_vv_" gives one line of two points and two marks.
TEST_F(SvgPlot, FailedCyclesBreakTheLineAndLoneValuesAreDots) {
    struct Case {
        const char* pattern;
        std::vector<std::size_t> pieces;  // points per polyline, 1 for a dot
        std::size_t failure_marks;
    };
    const std::vector<Case> cases = {
        {"vvvvvv", {6}, 0},      {"vvv_vvv", {3, 3}, 1},   {"vvvNvvv", {3, 3}, 1},
        {"vvvIvvv", {3, 3}, 1},  {"vv___vvvv", {2, 4}, 1},  // a run of failures is one stretch
        {"v_v_v", {1, 1, 1}, 2}, {"_vv_", {2}, 2},         {"vvv_v", {3, 1}, 1},
        {"v", {1}, 0},           {"___", {}, 1},           {"", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        const std::string doc = render_one(series_from(c.pattern));
        EXPECT_EQ(xml_problem(doc), "");
        // Indexing the temporary map also works if no series group was drawn: the default entry
        // has no pieces, which is what "___" and the empty pattern expect.
        EXPECT_EQ(series_shapes(doc)["Q"].pieces, c.pieces);
        EXPECT_EQ(count_class(doc, "failed"), c.failure_marks);
    }
}

// A failed stretch is a band over the plot's height with its strip, named in the legend, so a
// broken line never reads as a line style; a panel without a value says so; a note names
// what was polled and has nothing to chart.
TEST_F(SvgPlot, FailedStretchesNoDataAndTheNote) {
    const std::string broken = render_one(series_from("vvv__vvv"));
    EXPECT_EQ(count_class(broken, "failed-band"), 1u);
    EXPECT_EQ(count_class(broken, "failed-key"), 1u);
    EXPECT_EQ(count_class(broken, "no-data"), 0u);
    // The leading '>' and the end tag pin the phrase down as the whole content of a text element,
    // so a match inside a longer string or an attribute would not do.
    EXPECT_NE(broken.find(">failed cycles</text>"), std::string::npos);

    // Counterpart to the broken series: without a failure there is neither a band nor a legend
    // entry for one.
    const std::string whole = render_one(series_from("vvvvvv"));
    EXPECT_EQ(count_class(whole, "failed-band") + count_class(whole, "failed-key"), 0u);

    // The first panel has only failures and the second has two values, so exactly one "no data"
    // text is expected. The note must appear alongside the panels.
    const std::string none = render_svg_plot(
        {{"Flow", "l/h", {series_from("___")}}, {"Volume", "l", {series_from("vv")}}}, "t",
        "Service 0: nothing to chart (no numeric values)");
    EXPECT_EQ(xml_problem(none), "");
    EXPECT_EQ(texts_of_class(none, "no-data"), std::vector<std::string>{"no data"});
    EXPECT_EQ(texts_of_class(none, "note"),
              std::vector<std::string>{"Service 0: nothing to chart (no numeric values)"});
    // Without any panel the note alone must still make a valid document.
    const std::string only_note = render_svg_plot({}, "t", "Service 1: nothing to chart");
    EXPECT_EQ(xml_problem(only_note), "");
    EXPECT_EQ(texts_of_class(only_note, "note"),
              std::vector<std::string>{"Service 1: nothing to chart"});
}

// With more cycles than pixel columns the line is thinned per column; a failure must still
// end the line, wherever it falls in a column. Each value here counts the failures before
// it, so a line drawn across a failure would join two different values.
TEST_F(SvgPlot, DenseSeriesStillBreaksAtFailures) {
    struct Case {
        const char* what;
        // Indices of the failed cycles among the 10000, which are 100 ms apart.
        std::vector<std::size_t> failed;
        std::size_t pieces;
        // Can be smaller than the number of breaks. Failures at 3000 and 3003 are 0.3 s apart in a
        // span of about 1000 s: the line still breaks twice, giving three pieces, but their marks
        // run together into one stretch.
        std::size_t stretches;  // of failure marks
    };
    const std::vector<Case> cases = {
        {"none", {}, 1, 0},
        {"one failure", {5000}, 2, 1},
        {"one failure, elsewhere", {2000}, 2, 1},
        {"one failure, at the start", {0}, 1, 1},
        {"a run of failures", {4000, 4001, 4002, 4003, 4004, 4005, 4006}, 2, 1},
        {"two apart", {2000, 8000}, 3, 2},
        {"two in one column", {3000, 3003}, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlotSeries s{"Q", {}};
        double failures = 0;
        for (std::size_t i = 0; i < 10000; ++i) {
            std::optional<double> v = failures;
            if (std::find(c.failed.begin(), c.failed.end(), i) != c.failed.end()) {
                v.reset();
                // Counted after the value is cleared, so the values are constant between failures.
                // With failures at 2000 and 8000 they are 0 up to 1999, 1 from 2001 to 7999 and 2
                // from 8001 on.
                ++failures;
            }
            s.points.push_back({kStart + milliseconds(100 * static_cast<int>(i)), v});
        }
        const std::string doc = render_one(s);
        ASSERT_EQ(xml_problem(doc), "");
        // Starts at the first series group, so that a polyline drawn earlier in the document would
        // not be taken for data.
        const std::string polylines = doc.substr(doc.find("<g class=\"series\""));
        EXPECT_EQ(series_shapes(doc)["Q"].pieces.size(), c.pieces);
        for (const Tag& t : tags_of(polylines)) {
            if (t.name != "polyline") continue;
            const auto pts = points_of(t.attr.at("points"));
            // Exact comparison is sound because equal values are written as the same coordinate
            // text; a y that differs within a line shows that it crossed a failure.
            for (const auto& [x, y] : pts)
                EXPECT_EQ(y, pts.front().second) << "joined across a failure";
        }
        EXPECT_EQ(count_class(doc, "failed"), c.stretches);
    }

    // Failures in every column: no line runs further than into the next column, there is
    // one stretch of failure marks, and the output stays a few points per column.
    PlotSeries s{"Q", {}};
    for (int i = 0; i < 100000; ++i) {
        std::optional<double> v = std::sin(i / 300.0);
        // Every fifth cycle fails, which leaves runs of four good values, 20000 of them.
        if (i % 5 == 0) v.reset();
        s.points.push_back({kStart + milliseconds(100 * i), v});
    }
    const std::string doc = render_one(s);
    const SeriesShape shape = series_shapes(doc)["Q"];
    EXPECT_GT(shape.pieces.size(), 800u);
    // A run holds four cycles at the most, so a polyline with more points would have to be joined
    // across a failure.
    EXPECT_LE(*std::max_element(shape.pieces.begin(), shape.pieces.end()), 4u);
    EXPECT_EQ(count_class(doc, "failed"), 1u);
    // Less than two bytes a cycle for 100000 cycles, which can't be met by writing out every
    // point.
    EXPECT_LT(doc.size(), 200000u);
}

// Two single-cycle spikes in 100000 zeros. Thinning that took every n-th cycle or averaged a
// column would lose or flatten them; the drawn extremes must reach the heights the axis gives to
// 100 and -100.
TEST_F(SvgPlot, ThinningKeepsSpikesAndTheSizeReasonable) {
    PlotSeries s{"Q", {}};
    for (int i = 0; i < 100000; ++i) {
        double v = 0;
        if (i == 31234) v = 100;
        if (i == 71234) v = -100;
        s.points.push_back({kStart + milliseconds(100 * i), v});
    }
    const std::string doc = render_one(s);
    EXPECT_EQ(xml_problem(doc), "");
    EXPECT_LT(doc.size(), 60000u);

    // Where the axis puts 100 and -100: a tick label sits 4 units below its value's height.
    std::map<std::string, double> tick_y;
    for (const Tag& t : tags_of(doc)) {
        if (t.name == "text" && t.attr.count("class") && t.attr.at("class") == "tick")
            tick_y[t.text] = std::stod(t.attr.at("y")) - 4;
    }
    // Must come before the lookups below, since indexing a missing label would insert 0 and the
    // comparison would run against a made-up height.
    ASSERT_TRUE(tick_y.count("100") && tick_y.count("-100"));
    const SeriesShape shape = series_shapes(doc)["Q"];
    ASSERT_FALSE(shape.ys.empty());
    EXPECT_LT(shape.ys.size(), 2100u);
    // SVG's y grows downwards, so the smallest y belongs to the value 100 and the largest to -100.
    EXPECT_NEAR(*std::min_element(shape.ys.begin(), shape.ys.end()), tick_y["100"], 0.05);
    EXPECT_NEAR(*std::max_element(shape.ys.begin(), shape.ys.end()), tick_y["-100"], 0.05);
}

// The axis keeps the range it was given and the ticks fall inside it, unless the range is reversed
// or empty. For 996.95 to 998.05 a step of 0.2 gives 997 to 998, which is six ticks, just the
// number allowed.
TEST(SvgPlotTicks, ValueTicksAreOneTwoFiveStepsWithinTheRange) {
    struct Case {
        double lo, hi;
        // `first` and `last` are the values of the outer ticks. The function returns them as whole
        // multiples of the step, so 997 with a step of 0.2 comes back as 4985.
        double step, first, last;
        double axis_lo, axis_hi;
    };
    // The constant rows widen by 5% of the value on each side: 25 becomes 23.75 to 26.25, and
    // -0.004 becomes -0.0042 to -0.0038. Zero has no size to take a share of and gets -1 to 1.
    const std::vector<Case> cases = {
        {0, 10, 2, 0, 10, 0, 10},
        {0, 1, 0.2, 0, 1, 0, 1},
        {0.3, 0.7, 0.1, 0.3, 0.7, 0.3, 0.7},  // 0.3/0.1 is 2.9999...: 0.3 still a tick
        {-1234.5, 1234.5, 500, -1000, 1000, -1234.5, 1234.5},
        {996.95, 998.05, 0.2, 997, 998, 996.95, 998.05},
        {-5, -1, 1, -5, -1, -5, -1},
        {3, 1, 0.5, 1, 3, 1, 3},  // reversed bounds
        {0, 429496729.5, 100000000, 0, 400000000, 0, 429496729.5},
        {25, 25, 0.5, 24, 26, 23.75, 26.25},  // constant: widened around the value
        {0, 0, 0.5, -1, 1, -1, 1},
        {-0.004, -0.004, 0.0001, -0.0042, -0.0038, -0.0042, -0.0038},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.lo) + " .. " + std::to_string(c.hi));
        const ValueTicks t = choose_value_ticks(c.lo, c.hi, 6);
        EXPECT_DOUBLE_EQ(t.step, c.step);
        // Multiplying back gives the tick's value, but steps such as 0.1 have no exact binary
        // form, hence the tolerance of a billionth of a step.
        EXPECT_NEAR(static_cast<double>(t.first) * t.step, c.first, c.step * 1e-9);
        EXPECT_NEAR(static_cast<double>(t.last) * t.step, c.last, c.step * 1e-9);
        EXPECT_NEAR(t.lo, c.axis_lo, c.step * 1e-9);
        EXPECT_NEAR(t.hi, c.axis_hi, c.step * 1e-9);
        EXPECT_LE(t.last - t.first + 1, 6);
        // Two ticks are the fewest from which a reader can tell the scale; value_at below relies
        // on the same thing.
        EXPECT_GE(t.last - t.first + 1, 2);
    }
}

// The step decides how many decimals are shown, which hides floating-point residue: 3 * 0.1 is
// slightly above 0.3 and must read "0.3". Negative zero and -1e-17 must read "0" without a minus
// sign, and very large values may use an exponent.
TEST(SvgPlotTicks, TickValuesAsPlainDecimalText) {
    struct Case {
        double value, step;
        const char* text;
    };
    const std::vector<Case> cases = {
        {2.5, 0.5, "2.5"},      {1500, 500, "1500"},        {-0.0, 1, "0"},
        {3 * 0.1, 0.1, "0.3"},  {-1e-17, 0.1, "0"},         {997.2, 0.2, "997.2"},
        {-2000, 1000, "-2000"}, {0.0042, 0.0002, "0.0042"}, {1e20, 1e19, "1e+20"},
    };
    for (const Case& c : cases) EXPECT_EQ(format_tick_value(c.value, c.step), c.text);
}

TEST_F(SvgPlot, TimeLabelsInLocalTimeChosenBySpan) {
    struct Case {
        // A POSIX TZ string, in which the offset counts westwards: "IST-5:30" is five and a half
        // hours ahead of UTC.
        const char* zone;
        Clock::time_point lo;
        Clock::duration span;
        // Compared whole in every row except the 72-hour one. There the final "06:00" serves as
        // the marker that selects the looser checks below, so a new row must not end in that label
        // by chance.
        std::vector<std::string> labels;
        std::vector<std::string> dates;  // non-empty dates, in order
    };
    // The ticks are round times inside the range, not offsets from its start. The first row runs
    // from 09:00:00.123 to 09:10:00.123, so 09:00 falls outside and 09:10 inside. The Indian row
    // starts at 14:30:20 local time and ends at 00:30:20, giving 15:00 to 00:00 and one new day.
    const std::vector<Case> cases = {
        {"UTC0",
         kStart + milliseconds(123),
         std::chrono::minutes(10),
         {"09:01", "09:02", "09:03", "09:04", "09:05", "09:06", "09:07", "09:08", "09:09", "09:10"},
         {}},
        {"UTC0",
         kStart,
         seconds(40),
         {"09:00:00", "09:00:05", "09:00:10", "09:00:15", "09:00:20", "09:00:25", "09:00:30",
          "09:00:35", "09:00:40"},
         {}},
        {"UTC0",
         kStart,
         milliseconds(1500),
         {"09:00:00.0", "09:00:00.2", "09:00:00.4", "09:00:00.6", "09:00:00.8", "09:00:01.0",
          "09:00:01.2", "09:00:01.4"},
         {}},
        {"UTC0",
         kStart + std::chrono::hours(14) + std::chrono::minutes(50),
         std::chrono::minutes(20),
         {"23:50", "23:52", "23:54", "23:56", "23:58", "00:00", "00:02", "00:04", "00:06", "00:08",
          "00:10"},
         {"2026-12-17"}},
        {"UTC0",
         kStart,
         std::chrono::hours(72),
         {"12:00", "00:00", "12:00", "00:00", "12:00", "00:00", "06:00"},
         {}},
        // Half-hour zone east of UTC: round local minutes, not round UTC ones.
        {"IST-5:30",
         kStart + seconds(20),
         std::chrono::hours(10),
         {"15:00", "16:00", "17:00", "18:00", "19:00", "20:00", "21:00", "22:00", "23:00", "00:00"},
         {"2026-12-17"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.labels.front());
        // Set for each row, as the ticks are worked out in local time. TearDown puts the original
        // zone back, whatever the last row left.
        set_tz(c.zone);
        const auto ticks = choose_time_ticks(c.lo, c.lo + c.span, 880);
        std::vector<std::string> labels, dates;
        for (const TimeTick& t : ticks) {
            labels.push_back(t.label);
            // The date is empty except on a tick that starts a new day, so this list holds one
            // entry for each midnight shown.
            if (!t.date.empty()) dates.push_back(t.date);
            EXPECT_GE(t.time, c.lo);
            EXPECT_LE(t.time, c.lo + c.span);
        }
        if (std::string(c.labels.back()) == "06:00") {
            // Three days: six-hour-or-wider steps, a date at each new day.
            EXPECT_EQ(dates, (std::vector<std::string>{"2026-12-17", "2026-12-18", "2026-12-19"}));
            // Five characters is the HH:MM form, so no seconds may appear on a span this long.
            for (const std::string& l : labels) EXPECT_EQ(l.size(), 5u) << l;
            // Steps of six hours from 12:00 on the first day to 06:00 on the last give 12 labels,
            // within this bound.
            EXPECT_LE(labels.size(), 13u);
        } else {
            EXPECT_EQ(labels, c.labels);
            EXPECT_EQ(dates, c.dates);
        }
    }
}

TEST_F(SvgPlot, TextsAreEscaped) {
    const std::string nasty = "A & B <c> \"d\" 'e'";
    // The same text is used as quantity, unit and series name, to reach every place where it is
    // written. The second series is there because a legend is drawn only for more than one.
    PlotPanel panel{nasty, nasty, {series_from("vvv", nasty), series_from("vv", "2")}};
    const std::string doc = render_svg_plot({panel}, nasty);
    EXPECT_EQ(xml_problem(doc), "");
    EXPECT_EQ(doc.find("<c>"), std::string::npos);
    const std::string escaped = "A &amp; B &lt;c&gt; &quot;d&quot; &apos;e&apos;";
    EXPECT_EQ(texts_of_class(doc, "title"), std::vector<std::string>{escaped});
    EXPECT_EQ(texts_of_class(doc, "unit"), std::vector<std::string>{escaped});
    // series_shapes keeps the attribute as written, so finding the escaped form as a key shows
    // that data-name was escaped too.
    EXPECT_EQ(series_shapes(doc).count(escaped), 1u);
    EXPECT_NE(doc.find(">" + escaped + "</text>"), std::string::npos);  // the legend

    struct Case {
        std::string in, out;
    };
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character, and each invalid byte
    // becomes one: the two bytes of a cut-short sequence give two, the three of a surrogate three.
    // The control character literal is split because a hex escape takes in every hex digit after
    // it, so "\x01b" would be read as a single character.
    const std::vector<Case> cases = {
        {"Расход, л/час °C кг/м³", "Расход, л/час °C кг/м³"},
        {"a\x01"
         "b\x1f"
         "c\td",
         "abc\td"},                                  // XML 1.0 has no other control characters
        {"\xff", "\xEF\xBF\xBD"},                    // not UTF-8
        {"x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},    // overlong '/'
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
    };
    for (const Case& c : cases) EXPECT_EQ(xml_escape(c.in), c.out) << c.in;
}

// Fifty values from 20.25 to 20.74, a quarter of a second apart, so that tick labels and
// coordinates need a decimal separator and a locale that changes it would show in the output.
std::vector<PlotPanel> fractional_panels() {
    PlotSeries s{"T", {}};
    for (int i = 0; i < 50; ++i)
        s.points.push_back({kStart + milliseconds(250 * i), 20.25 + i * 0.01});
    return {PlotPanel{"Temperature", "°C", {s}}};
}

// A C++ number format with a decimal comma and dots between groups of three, so 1234.5 would be
// printed as 1.234,5. Built in the test, it needs no locale installed on the machine.
struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

// Numbers go into SVG attributes; a comma there breaks the drawing in every browser.
TEST_F(SvgPlot, NumbersIgnoreTheCppGlobalLocale) {
    const std::string reference = render_svg_plot(fractional_panels(), "x");
    EXPECT_EQ(render_svg_plot(fractional_panels(), "x"), reference);  // deterministic
    const auto ticks = texts_of_class(reference, "tick");
    EXPECT_FALSE(ticks.empty());
    // Makes sure that the reference itself holds a label with a decimal point; without one the
    // comparison below could pass while proving nothing.
    EXPECT_NE(std::find(ticks.begin(), ticks.end(), "20.4"), ticks.end());

    // std::locale::global returns the locale it replaces, which is kept for restoring. The new
    // locale takes ownership of the facet, so nothing deletes it here.
    const std::locale saved =
        std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    const std::string under_comma = render_svg_plot(fractional_panels(), "x");
    // Put back before the comparison, so that neither the report of a failure nor a later test
    // runs under the comma locale.
    std::locale::global(saved);
    EXPECT_EQ(under_comma, reference);
}

// The C locale is separate from the C++ one and governs functions such as printf and strtod, so it
// gets a check of its own with the same panels.
TEST_F(SvgPlot, NumbersIgnoreTheCLocale) {
    const std::string reference = render_svg_plot(fractional_panels(), "x");
    // Copied to a string because the pointer refers to storage that later setlocale calls may
    // overwrite.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
#ifdef QVT_TEST_LOCALE_DIR
    // The tests' own ru_RU.UTF-8, made by ctest's make_translated_locale step, has a decimal
    // comma; a machine's installed locales are tried too.
    ::setenv("LOCPATH", QVT_TEST_LOCALE_DIR, 1);
#endif
    const char* found = nullptr;
    for (const char* name :
         {"de_DE.UTF-8", "ru_RU.UTF-8", "fr_FR.UTF-8", "de_DE.utf8", "ru_RU.utf8"}) {
        // A name counts only if the locale loads and really uses a comma. A successful setlocale
        // stays in force, so the loop stops with the wanted locale active.
        if (std::setlocale(LC_ALL, name) != nullptr && *std::localeconv()->decimal_point == ',') {
            found = name;
            break;
        }
    }
    if (found == nullptr) {
        // Needed on this path too, since a candidate that loaded but has no decimal comma would
        // otherwise remain set for the tests after it.
        std::setlocale(LC_ALL, saved.c_str());
        GTEST_SKIP() << "no C locale with a decimal comma is installed (de_DE.UTF-8, "
                        "ru_RU.UTF-8, fr_FR.UTF-8); generate one, e.g. localedef -i de_DE -f "
                        "UTF-8 de_DE.UTF-8, to run this check";
    }
    const std::string under_comma = render_svg_plot(fractional_panels(), "x");
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(under_comma, reference) << "under " << found;
}

// Inputs with nothing or little to draw still give a document a browser opens, with what
// there is to see.
TEST_F(SvgPlot, DegenerateInputsGiveValidDocuments) {
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    const auto inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        std::vector<PlotPanel> panels;
        // Drawn pieces over all series of the document: a piece of one point counts as a dot,
        // anything longer as a line.
        std::size_t dots, lines;
        bool value_axis;  // labelled, with at least two distinct ticks
    };
    // Two points at the same instant still make a line, as they are two good cycles in a row, and
    // a constant series still gets a labelled axis. Rows without a drawable value must have no
    // value ticks at all.
    const std::vector<Case> cases = {
        {"no panels", {}, 0, 0, false},
        {"a panel without series", {{"Flow", "l/h", {}}}, 0, 0, false},
        {"a series without points", {{"Flow", "l/h", {{"Q", {}}}}}, 0, 0, false},
        {"all failed", {{"Flow", "l/h", {series_from("___")}}}, 0, 0, false},
        {"NaN and infinity only",
         {{"Flow", "l/h", {{"Q", {{kStart, nan}, {kStart + seconds(1), inf}}}}}},
         0,
         0,
         false},
        {"one point", {{"Flow", "l/h", {{"Q", {{kStart, 5.0}}}}}}, 1, 0, true},
        {"constant",
         {{"Flow", "l/h", {{"Q", {{kStart, 7.0}, {kStart + seconds(9), 7.0}}}}}},
         0,
         1,
         true},
        {"one instant", {{"Flow", "l/h", {{"Q", {{kStart, 1.0}, {kStart, 2.0}}}}}}, 0, 1, true},
        // Beyond what any axis can hold: drawn as failures.
        {"huge values",
         {{"Flow", "l/h", {{"Q", {{kStart, -1e308}, {kStart + seconds(1), 1e308}}}}}},
         0,
         0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string doc = render_svg_plot(c.panels, "run");
        ASSERT_EQ(xml_problem(doc), "");
        // tags_of skips the declaration, so the first tag is the root.
        const Tag root = tags_of(doc).front();
        EXPECT_EQ(root.name, "svg");
        EXPECT_EQ(root.attr.at("xmlns"), "http://www.w3.org/2000/svg");
        // With the viewBox equal to the size, one unit in the drawing is one pixel, as the
        // pixel-based checks here assume.
        EXPECT_EQ(root.attr.at("viewBox"),
                  "0 0 " + root.attr.at("width") + " " + root.attr.at("height"));
        // Searches the whole document, labels included, so the panels in this table must not use
        // names containing "nan" or "inf".
        EXPECT_EQ(doc.find("nan"), std::string::npos);
        EXPECT_EQ(doc.find("inf"), std::string::npos);
        std::size_t dots = 0, lines = 0;
        for (const auto& [name, shape] : series_shapes(doc)) {
            for (std::size_t n : shape.pieces) (n == 1 ? dots : lines)++;
        }
        EXPECT_EQ(dots, c.dots);
        EXPECT_EQ(lines, c.lines);
        const auto ticks = texts_of_class(doc, "tick");
        if (c.value_axis) {
            EXPECT_GE(ticks.size(), 2u);
        } else {
            EXPECT_TRUE(ticks.empty());
        }
        // Labels that repeat would mean a step too fine for the number of decimals printed; a set
        // as large as the list shows that all of them differ.
        EXPECT_EQ(std::set<std::string>(ticks.begin(), ticks.end()).size(), ticks.size());
    }

    // A single instant sits in the middle of the time axis, with time labels around it.
    const std::string doc = render_one({"Q", {{kStart, 5.0}}});
    const auto tags = tags_of(doc);
    const auto plot = std::find_if(tags.begin(), tags.end(), [](const Tag& t) {
        return t.attr.count("class") && t.attr.at("class") == "plot";
    });
    const auto dot =
        std::find_if(tags.begin(), tags.end(), [](const Tag& t) { return t.name == "circle"; });
    ASSERT_NE(plot, tags.end());
    ASSERT_NE(dot, tags.end());
    // With no time span to scale by, the dot's x must be the plot's left edge plus half its width.
    EXPECT_NEAR(std::stod(dot->attr.at("cx")),
                std::stod(plot->attr.at("x")) + std::stod(plot->attr.at("width")) / 2, 0.1);
    EXPECT_GE(texts_of_class(doc, "time").size(), 2u);
}

// Five series over three panels, with names that all differ because series_shapes merges equal
// ones. Only the flow goes from negative to positive, and only the volume panel has several
// series, so one zero line and one legend are expected.
TEST_F(SvgPlot, PanelsLegendsColoursAndZeroLine) {
    const std::string doc = render_svg_plot(
        {
            {"Flow", "l/h", {{"Q", {{kStart, -5.0}, {kStart + seconds(9), 5.0}}}}},
            {"Volume",
             "l",
             {series_from("..vvvv", "V+"), series_from("..vvvv", "V-"),
              series_from("..vvvv", "V")}},
            {"Temperature", "°C", {{"T", {{kStart, 20.0}, {kStart + seconds(9), 25.0}}}}},
        },
        "run");
    EXPECT_EQ(xml_problem(doc), "");
    EXPECT_EQ(count_class(doc, "panel"), 3u);
    EXPECT_EQ(count_class(doc, "legend"), 1u);  // only where there is more than one series
    EXPECT_EQ(count_class(doc, "zero"), 1u);    // only where the values change sign
    EXPECT_EQ(texts_of_class(doc, "quantity"),
              (std::vector<std::string>{"Flow, l/h", "Volume, l", "Temperature, °C"}));
    std::set<std::string> colours;
    // Five distinct strokes for five series: colours must not start again in the next panel.
    for (const auto& [name, shape] : series_shapes(doc)) colours.insert(shape.stroke);
    EXPECT_EQ(colours.size(), 5u);

    // The time axis is shared: every panel's plot area spans the same x range, and the
    // labels appear once, under the last panel.
    std::set<std::string> plot_x;
    // The volume series run only from second 2 to second 5, yet their panel must have the same
    // left edge and width as the others. Joining the two as text leaves one set entry if all
    // agree.
    for (const Tag& t : tags_of(doc)) {
        if (t.attr.count("class") && t.attr.at("class") == "plot")
            plot_x.insert(t.attr.at("x") + "/" + t.attr.at("width"));
    }
    EXPECT_EQ(plot_x.size(), 1u);
    EXPECT_EQ(
        texts_of_class(doc, "time"),
        (std::vector<std::string>{"09:00:00", "09:00:01", "09:00:02", "09:00:03", "09:00:04",
                                  "09:00:05", "09:00:06", "09:00:07", "09:00:08", "09:00:09"}));
    // The subtitle spans the first to the last cycle over all panels, in local time with its UTC
    // offset, which is zero under the fixture's zone.
    EXPECT_EQ(texts_of_class(doc, "subtitle"),
              std::vector<std::string>{"2026-12-16T09:00:00+00:00 – 2026-12-16T09:00:09+00:00"});
}

}  // namespace

namespace {

// The y of each tick label's value, read off the drawn axis.
std::map<double, double> tick_ys(const std::string& doc) {
    // Keyed by number, so that the first and last entries are the lowest and highest ticks. As in
    // the thinning test, 4 is taken off because a label's baseline sits that far below its tick.
    std::map<double, double> out;
    for (const Tag& t : tags_of(doc)) {
        if (t.name == "text" && !t.closing && t.attr.count("class") && t.attr.at("class") == "tick")
            out[std::stod(t.text)] = std::stod(t.attr.at("y")) - 4;
    }
    return out;
}

// The pointers refer into the caller's vector, which must outlive the result and stay unchanged;
// passing a temporary would leave them dangling.
std::vector<const Tag*> tags_of_class(const std::vector<Tag>& tags, const std::string& cls) {
    std::vector<const Tag*> out;
    for (const Tag& t : tags) {
        if (!t.closing && t.attr.count("class") && t.attr.at("class") == cls) out.push_back(&t);
    }
    return out;
}

// Value at y, from two ticks of the axis.
double value_at(const std::map<double, double>& ticks, double y) {
    // Uses the outermost ticks, as the widest pair suffers least from rounded coordinates, and
    // needs at least two. With 0 at y 200 and 100 at y 100, a y of 150 gives 0 + (150 - 200) * 100
    // / (100 - 200) = 50.
    const auto a = ticks.begin();
    const auto b = std::prev(ticks.end());
    return a->first + (y - a->second) * (b->first - a->first) / (b->second - a->second);
}

TEST_F(SvgPlot, LimitsAreABandTheAxisTakesIn) {
    // A flow of 1313..1328 against 1200..1300: the axis reaches down to the upper limit so
    // that the values are seen above it; 1200 lies far below the values and is not drawn.
    PlotSeries flow = series_from("vvvvvvvv", "Q");
    for (std::size_t i = 0; i < flow.points.size(); ++i)
        flow.points[i].value = 1313.0 + 2 * static_cast<double>(i);
    flow.limit_lo = 1200;
    flow.limit_hi = 1300;
    const std::string doc = render_one(flow);
    EXPECT_EQ(xml_problem(doc), "");
    const auto tags = tags_of(doc);
    const auto ticks = tick_ys(doc);
    ASSERT_GE(ticks.size(), 2u);
    // The lowest tick at or below 1300 shows that the axis was extended past the smallest value,
    // 1313, to take in the upper limit.
    EXPECT_LE(ticks.begin()->first, 1300.0);

    const auto lines = tags_of_class(tags, "limit");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]->attr.at("data-value"), "1300");
    // Reads the line's height back as a value through the ticks, so its position is checked
    // against the axis and not only its data-value attribute. The tolerance allows for rounded
    // coordinates.
    EXPECT_NEAR(value_at(ticks, std::stod(lines[0]->attr.at("y1"))), 1300.0, 0.2);
    EXPECT_EQ(lines[0]->attr.at("y1"), lines[0]->attr.at("y2"));

    // The band runs from the upper limit down to the plot's bottom edge, in the series' colour.
    const auto plot = tags_of_class(tags, "plot");
    const auto band = tags_of_class(tags, "limit-band");
    ASSERT_EQ(band.size(), 1u);
    ASSERT_EQ(plot.size(), 1u);
    const double band_top = std::stod(band[0]->attr.at("y"));
    EXPECT_NEAR(band_top, std::stod(lines[0]->attr.at("y1")), 0.1);
    EXPECT_NEAR(band_top + std::stod(band[0]->attr.at("height")),
                std::stod(plot[0]->attr.at("y")) + std::stod(plot[0]->attr.at("height")), 0.1);
    EXPECT_EQ(band[0]->attr.at("fill"), series_shapes(doc).at("Q").stroke);
    // Every value is drawn above the band.
    const auto shapes = series_shapes(doc);
    // A smaller y is higher up, so being less than the band's top means lying above the limit. The
    // shapes are held in a variable because looping over a member of a temporary could leave the
    // loop reading freed memory.
    for (double y : shapes.at("Q").ys) EXPECT_LT(y, band_top);
    EXPECT_EQ(count_class(doc, "limit-key"), 1u);
}

TEST_F(SvgPlot, LimitEdgesNearTheValuesAndOneSidedLimits) {
    // Whether an edge is drawn depends on how far it lies from the values. With values of 10 to 17
    // an edge at 0 still gets a line, while 1e9 and -1e6 get none. The band needs a limit on both
    // sides, and it is drawn even when neither edge is visible.
    struct Case {
        const char* what;
        std::optional<double> lo, hi;
        std::vector<std::string> lines;  // the limit lines drawn, bottom first
        bool band;
    };
    // Values 10..17, one a second.
    const std::vector<Case> cases = {
        {"both edges near", 8, 20, {"8", "20"}, true},
        {"inside the values", 12, 15, {"12", "15"}, true},
        {"one side only", std::nullopt, 16, {"16"}, false},
        {"the other side only", 5, std::nullopt, {"5"}, false},
        {"an edge far off runs the band off the plot", 0, 1e9, {"0"}, true},
        {"both far off: the values inside a band that fills the plot", -1e6, 1e9, {}, true},
        {"beyond any number: not drawn", std::nullopt, 1e308 * 10, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PlotSeries s = series_from("vvvvvvvv");
        for (std::size_t i = 0; i < s.points.size(); ++i)
            s.points[i].value = 10.0 + static_cast<double>(i);
        // An empty limit means that side has none. The last row's 1e308 * 10 overflows to infinity
        // and must be treated in the same way.
        s.limit_lo = c.lo;
        s.limit_hi = c.hi;
        const std::string doc = render_one(s);
        EXPECT_EQ(xml_problem(doc), "");
        const auto tags = tags_of(doc);
        const auto ticks = tick_ys(doc);
        std::vector<std::pair<double, std::string>> drawn;
        for (const Tag* t : tags_of_class(tags, "limit")) {
            const double y = std::stod(t->attr.at("y1"));
            // The height is negated so that an ascending sort puts the lowest line first, the
            // order in which the table lists them.
            drawn.emplace_back(-y, t->attr.at("data-value"));
            EXPECT_NEAR(value_at(ticks, y), std::stod(t->attr.at("data-value")), 0.05);
        }
        std::sort(drawn.begin(), drawn.end());
        std::vector<std::string> values;
        for (const auto& d : drawn) values.push_back(d.second);
        EXPECT_EQ(values, c.lines);
        EXPECT_EQ(count_class(doc, "limit-band"), c.band ? 1u : 0u);
        // The values keep most of the plot's height: a far edge never flattens them.
        const auto ys = series_shapes(doc).at("Q").ys;
        // Gives iterators into ys, which is why the heights are copied into a named vector first.
        // The later one is the largest y, the lowest point on the drawing, so the difference is
        // the height in pixels that the values take up.
        const auto [lo, hi] = std::minmax_element(ys.begin(), ys.end());
        EXPECT_GT(*hi - *lo, 170.0 / 20) << "values squeezed into " << *hi - *lo << " px";
    }
}

}  // namespace
