// A meter's verification certificate: what the page says from a small run (figures as the
// table gives them, verdicts in words, the run's texts escaped, the curve's band and points),
// its words in one language, and the file it is written to.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/file_path.h"
#include "presentation/certificate.h"
#include "presentation/error_curve.h"
#include "records/record_writer.h"
#include "verification/arithmetic.h"
#include "verification/verdict.h"

namespace {

using namespace qvt::poll;
using namespace qvt::verify;
using Clock = std::chrono::system_clock;

// Local time is UTC+03:00 in these tests, so the times can be written out.
class Certificate : public ::testing::Test {
  protected:
    // Keeps the caller's TZ before changing it. The value is copied into a string because the
    // pointer from getenv may not survive the change of the variable. In the POSIX form the sign
    // is reversed: "XXX-3" is a zone three hours ahead of UTC.
    void SetUp() override {
        had_tz_ = std::getenv("TZ") != nullptr;
        if (had_tz_) saved_ = std::getenv("TZ");
        set_tz("XXX-3");
    }
    // Puts the zone back for the tests that follow in the same process; a null pointer removes the
    // variable again if there was none.
    void TearDown() override { had_tz_ ? set_tz(saved_.c_str()) : set_tz(nullptr); }

    // Changes the zone of the whole process, so tests that use it cannot run side by side in
    // threads. The tzset call makes the C library read the variable again. On Windows an empty
    // value removes the variable, which is why null becomes "" there.
    static void set_tz(const char* tz) {
#ifdef _WIN32
        _putenv_s("TZ", tz ? tz : "");
        _tzset();
#else
        tz ? setenv("TZ", tz, 1) : unsetenv("TZ");
        tzset();
#endif
    }

    // 2026-12-16 09:00:00 UTC, 12:00:00 here.
    static Clock::time_point at(int seconds_after) {
        // The same instant is written out again as the start in three_point_run; the expected page
        // times and file names depend on both.
        return Clock::time_point(std::chrono::seconds(1797411600 + seconds_after));
    }

  private:
    // Tells a TZ that was not set from one set to an empty text, which saved_ alone could not.
    bool had_tz_ = false;
    std::string saved_;
};

PointResult measured(int index, double flow, double mean, double v_ref, double v_meter, double e,
                     double u, double mpe, PointVerdict verdict) {
    PointResult r;
    r.point_index = index;
    r.nominal_flow_l_h = flow;
    r.mean_flow_l_h = mean;
    r.v_ref_l = v_ref;
    r.v_meter_l = v_meter;
    // As the verification states them: what the page prints.
    const StatedFigures stated = state_figures(e, u);
    r.error_percent = stated.error_percent;
    r.uncertainty_percent = stated.uncertainty_percent;
    r.mpe_percent = mpe;
    r.verdict = verdict;
    return r;
}

// Three points: one passes, one fails, the third has no figure (its register went back).
Run three_point_run() {
    Run run;
    run.plan.name = "DN15, class 1";
    run.plan.decision = Decision::simple;
    run.plan.reference_uncertainty_percent = 0.1;
    // The points run from the highest flow to the lowest, so the curve's order by flow can be told
    // apart from the plan's order.
    run.plan.points = {
        {1200, 20, 10, 1, 1, 1.0, 9}, {300, 5, 10, 1, 1, 2.0, 14}, {30, 2, 10, 1, 1, 2.0, 19}};
    run.plan_file = "plans/dn15.toml";
    run.reference.meter = {"/dev/ttyUSB0", 1, 9, "REF-0042", "217.00.3.14", "217.00.3.14"};
    run.station = "Bench 3";
    run.operator_name = "I. Petrova";
    run.program_version = "qvt-verify 0.4.0";
    // Shown as 12:00:00 in the fixture's zone, and the finish seven minutes later as 12:07:00.
    run.started = Clock::time_point(std::chrono::seconds(1797411600));
    run.finished = run.started + std::chrono::minutes(7);
    run.status = RunStatus::finished;
    MeterResult m;
    m.identity = {"/dev/ttyUSB0", 1, 2, "SN-7781", "217.00.3.14", "217.00.3.14"};
    m.points.push_back(
        measured(0, 1200, 1187.46, 20.00, 20.16, 0.8123, 0.0612, 1.0, PointVerdict::pass));
    // U is stated to two significant digits and rounded up, so 0.2101 becomes 0.22 where rounding
    // to the nearest would give 0.21. The error follows to the same decimals: -2.3415 becomes
    // -2.34. The volumes have three decimals, which the page has to keep.
    m.points.push_back(
        measured(1, 300, 301.2, 5.125, 5.005, -2.3415, 0.2101, 2.0, PointVerdict::fail));
    // Built without measured(), so its mean flow, volumes, error and U stay unset. The table then
    // has empty cells for them and the curve leaves the point out.
    PointResult broken;
    broken.point_index = 2;
    broken.nominal_flow_l_h = 30;
    broken.mpe_percent = 2.0;
    broken.verdict = PointVerdict::fail;
    broken.reason = Reason(ReasonCode::register_backwards).with("start_l", 12.34).with("end_l", 12.30);
    m.points.push_back(broken);
    // The verdict is stored, not worked out when the page is made. A test that changes the points
    // or the identity afterwards has to judge the meter again.
    m.verdict = judge_meter(run.plan, m.identity, m.points, RunEnding::finished);
    run.meters.push_back(m);
    return run;
}

// The search goes on one character after each hit, so overlapping hits count: "aaa" holds "aa"
// twice.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The text a reader sees: tags and the style sheet taken out.
std::string visible(const std::string& page) {
    // Everything up to the end of the style sheet is dropped, the 8 being the length of
    // "</style>"; a page without one is read from its start. Each tag leaves a blank behind, so
    // words in neighbouring cells do not run together, and expected texts can have a blank before
    // a colon, as in "FAIL : the meter". Entities are not decoded.
    std::string out;
    const std::size_t style_end = page.find("</style>");
    bool in_tag = false;
    for (std::size_t i = style_end == std::string::npos ? 0 : style_end + 8; i < page.size(); ++i) {
        // An opening bracket is noticed before the character is copied and a closing one after it,
        // so neither bracket of a tag gets into the text.
        if (page[i] == '<') in_tag = true;
        if (!in_tag) out += page[i];
        if (page[i] == '>') {
            in_tag = false;
            out += ' ';
        }
    }
    return out;
}

// Gives the first match in the text, so the caller cuts out the element it means beforehand. The
// blank before the name keeps "y" from matching inside "cy" and "x" inside a longer name. Only
// plain decimals are read, without an exponent. A missing attribute gives -1e9, far from any
// figure expected here, so that an equality check fails on it.
double attribute(const std::string& element, const std::string& name) {
    std::smatch m;
    const std::regex re(" " + name + "=\"(-?[0-9.]+)\"");
    if (!std::regex_search(element, m, re)) return -1e9;
    return std::stod(m[1]);
}

TEST_F(Certificate, ShowsEachPointsFiguresAndTheVerdictInWords) {
    const qvt::verify::Run run = three_point_run();
    // The table rows are looked for in the page itself, since their classes matter too; the other
    // texts are looked for in what visible() leaves, where tags cannot split them.
    const std::string page = render_certificate(run, run.meters[0], Language::english, {"r-17"});
    const std::string seen = visible(page);
    // E and U to U's two significant digits (U rounded up), volumes to 0.01 L or as typed.
    for (const char* row : {"<td class=\"n\">1200</td><td class=\"n\">1187.5</td>"
                            "<td class=\"n\">20.00</td><td class=\"n\">20.16</td>"
                            "<td class=\"n\">+0.812</td><td class=\"n\">0.062</td>"
                            "<td class=\"n\">±1</td><td class=\"verdict-word pass\">pass</td>",
                            "<td class=\"n\">300</td><td class=\"n\">301.2</td>"
                            "<td class=\"n\">5.125</td><td class=\"n\">5.005</td>"
                            "<td class=\"n\">-2.34</td><td class=\"n\">0.22</td>"
                            "<td class=\"n\">±2</td><td class=\"verdict-word fail\">fail</td>",
                            "<td class=\"n\">30</td><td class=\"n\"></td><td class=\"n\"></td>"
                            "<td class=\"n\"></td><td class=\"n\"></td><td class=\"n\"></td>"
                            "<td class=\"n\">±2</td><td class=\"verdict-word fail\">fail</td>"})
        EXPECT_NE(page.find(row), std::string::npos) << row;
    EXPECT_NE(seen.find("register went backwards: 12.34 L then 12.30 L"), std::string::npos);
    // The three are the plan's points, and only the first of them passed.
    EXPECT_NE(seen.find("FAIL : the meter did not pass its verification (1 of 3 points passed)"),
              std::string::npos)
        << seen;
    for (const char* fact : {"SN-7781",
                             "/dev/ttyUSB0",
                             "1:2",
                             "217.00.3.14",
                             "DN15, class 1",
                             "plans/dn15.toml",
                             "standing start and stop",
                             "total volume",
                             "simple acceptance: pass when |E| ≤ MPE, otherwise fail",
                             "0.1 % (k = 2)",
                             "reference meter on the line",
                             "REF-0042",
                             "1:9",
                             "Bench 3",
                             "I. Petrova",
                             "2026-12-16 12:00:00 UTC+03:00",
                             "2026-12-16 12:07:00 UTC+03:00",
                             "qvt-verify 0.4.0",
                             "r-17",
                             "Verified by",
                             "Checked by",
                             "signature"})
        EXPECT_NE(seen.find(fact), std::string::npos) << fact;
    // Self-contained: no script, nothing fetched.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    // Each "://" on the page has to belong to the SVG namespace, which is a name and is not
    // fetched. One address more, for a font or an image, would make the counts differ.
    EXPECT_EQ(count(page, "://"), count(page, "http://www.w3.org/2000/svg"));
    EXPECT_NE(page.find("@page { size: A4"), std::string::npos);
}

TEST_F(Certificate, APassingMeterAPointNotMeasuredAndAChangedVersionAreSaid) {
    qvt::verify::Run run = three_point_run();
    // A reference into the run, so each change below is seen both through the meter and through
    // the run that is rendered with it.
    MeterResult& m = run.meters[0];
    // Only the verdict is turned; the stated error stays at -2.34 % against a limit of 2 %. The
    // page goes by the stored verdict and does not decide again.
    m.points[1].verdict = PointVerdict::pass;
    // The plan still has three points, so the page counts 2 of 3 and names the missing one as not
    // measured.
    m.points.pop_back();  // point 3 never ran
    m.verdict = judge_meter(run.plan, m.identity, m.points, RunEnding::finished);
    std::string seen = visible(render_certificate(run, m, Language::english));
    EXPECT_NE(seen.find("not measured"), std::string::npos);
    EXPECT_NE(seen.find("(2 of 3 points passed)"), std::string::npos) << seen;

    m.points.push_back(measured(2, 30, 30.4, 2, 2.01, 0.5, 0.31, 2, PointVerdict::pass));
    m.verdict = judge_meter(run.plan, m.identity, m.points, RunEnding::finished);
    seen = visible(render_certificate(run, m, Language::english));
    EXPECT_NE(seen.find("PASS : the meter passed its verification (3 of 3 points passed)"),
              std::string::npos)
        << seen;

    // All three points pass by now, so the changed version alone makes the meter fail: the page
    // says 3 of 3 and still gives the failing verdict.
    m.identity.version_at_end = "217.00.3.15";
    m.verdict = judge_meter(run.plan, m.identity, m.points, RunEnding::finished);
    seen = visible(render_certificate(run, m, Language::russian));
    EXPECT_NE(seen.find("НЕ ГОДЕН : счётчик не прошёл поверку (годных точек: 3 из 3)"),
              std::string::npos)
        << seen;
    EXPECT_NE(seen.find("217.00.3.14 в начале, 217.00.3.15 в конце: изменилась во время прогона"),
              std::string::npos)
        << seen;
}

TEST_F(Certificate, EveryWordInOneLanguage) {
    // The run's texts are taken out below by searching until none is found. Each must therefore be
    // non-empty: an empty text would be found again after every replacement and the loop would not
    // end.
    const qvt::verify::Run run = three_point_run();
    const std::string ru = render_certificate(run, run.meters[0], Language::russian);
    EXPECT_NE(ru.find("<html lang=\"ru\">"), std::string::npos);
    // The Russian page writes decimals with a comma and a real minus sign, so the English page's
    // -2.34 is −2,34 here. A search for the English form would find nothing.
    std::string seen = visible(ru);
    for (const char* words :
         {"Протокол поверки счётчика", "НЕ ГОДЕН", "годна", "не годна",
          "регистр пошёл назад: 12,34 л, затем 12,30 л", "Кривая погрешности", "Расход, л/ч",
          "+0,812", "−2,34", "0,22",
          "± предел", "Поверитель", "с остановкой потока (старт-стоп)"})
        EXPECT_NE(seen.find(words), std::string::npos) << words;
    // Take out what the run gave (names, ports, versions) and the symbols E, U, k: no Latin
    // letter is left.
    for (const std::string& data :
         {run.meters[0].identity.serial, run.reference.meter.serial, run.station, run.operator_name,
          run.program_version, run.plan.name, run.plan_file, std::string("/dev/ttyUSB0"),
          std::string("UTC"), std::string("|E|"), std::string("E ± U"), std::string("E,"),
          std::string("E ="), std::string("U ="), std::string("E и U"), std::string("U округлена"),
          std::string("U (k\u00A0=\u00A02)"), std::string("(k = 2)")})
        for (std::size_t at; (at = seen.find(data)) != std::string::npos;)
            seen.replace(at, data.size(), " ");
    // A Latin letter still here is a word left untranslated, or a new run text or symbol that has
    // to join the list above.
    const std::size_t latin =
        seen.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    // On a failure the message shows up to 40 characters before the letter found and as many from
    // it on; the minimum keeps the start from falling below zero when the letter stands near the
    // beginning.
    EXPECT_EQ(latin, std::string::npos) << seen.substr(
        latin == std::string::npos ? 0 : latin - std::min<std::size_t>(latin, 40), 80);
    // And the English page has no Cyrillic.
    const std::string en = visible(render_certificate(run, run.meters[0], Language::english));
    // In UTF-8 the letters of the Russian alphabet begin with the byte D0 or D1, and neither value
    // occurs as a later byte of another character. Two searches for single bytes therefore cover
    // the alphabet, while signs such as ± and ≤ do not match.
    EXPECT_EQ(en.find("\xD0"), std::string::npos);
    EXPECT_EQ(en.find("\xD1"), std::string::npos);
}

TEST_F(Certificate, TheRunsTextsAreEscaped) {
    qvt::verify::Run run = three_point_run();
    MeterResult& m = run.meters[0];
    // The quote and bracket at the front would end an attribute and its tag if the serial were put
    // into one as it stands.
    m.identity.serial = "SN\"><script>alert(1)</script>";
    run.operator_name = "O'Brien </td></tr></table><img src=x onerror=alert(2)>";
    // Holds an ampersand, markup and a control character: the first two have to be escaped, while
    // the last has to vanish from the page.
    run.station = "Bench & <b>3</b>\x01";
    run.plan.name = "<style>body{display:none}</style>";
    // This reason carries free text instead of figures, a way for foreign text to reach the table
    // beside the identity and the plan.
    m.points[2].reason = Reason(ReasonCode::unknown).word("text", "went backwards: <i>12</i> L");
    for (const Language language : {Language::english, Language::russian}) {
        const std::string page = render_certificate(run, m, language, {"<run id=\"x\">"});
        // The raw page is searched here, not the visible text, because visible() would take out
        // the very tags that must not be there.
        EXPECT_EQ(page.find("<script"), std::string::npos);
        EXPECT_EQ(page.find("<img"), std::string::npos);
        EXPECT_EQ(page.find("<b>3"), std::string::npos);
        EXPECT_EQ(page.find("<i>"), std::string::npos);
        EXPECT_EQ(page.find("<run"), std::string::npos);
        // The one style element is the page's own; the plan's name brings another that has to come
        // out as text.
        EXPECT_EQ(count(page, "<style>"), 1u);
        EXPECT_EQ(page.find('\x01'), std::string::npos);
        EXPECT_NE(page.find("SN&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"),
                  std::string::npos);
        EXPECT_NE(page.find("O&apos;Brien &lt;/td&gt;&lt;/tr&gt;"), std::string::npos);
        // The ampersand becomes "&amp;" and the brackets "&lt;" and "&gt;", so each character is
        // escaped once. Escaping twice would give "&amp;lt;" and fail here.
        EXPECT_NE(page.find("Bench &amp; &lt;b&gt;3&lt;/b&gt;"), std::string::npos);
        // The operator's name contains a closing table tag, which unescaped would leave one more
        // closing tag than opening ones.
        EXPECT_EQ(count(page, "<table"), count(page, "</table>"));
    }
}

// The pieces of the curve, as the certificate draws them for its three points.
TEST_F(Certificate, TheCurveHasTheMpeBandAndEachPointWithItsBar) {
    const qvt::verify::Run run = three_point_run();
    const std::string page = render_certificate(run, run.meters[0], Language::english);
    const std::size_t from = page.find("<svg class=\"error-curve\"");
    ASSERT_NE(from, std::string::npos);
    // Cut down to the drawing, so that nothing found below can come from the table or the rest of
    // the page.
    const std::string svg = page.substr(from, page.find("</svg>", from) - from);

    // Both patterns stop at the first closing bracket and so keep just the opening tag with its
    // attributes, not what is drawn inside a group.
    std::vector<std::string> bands, points;
    const std::regex band_re("<rect class=\"mpe-band\"[^>]*>"),
        point_re("<g class=\"point\"[^>]*>");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), band_re);
         it != std::sregex_iterator(); ++it)
        bands.push_back(it->str());
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), point_re);
         it != std::sregex_iterator(); ++it)
        points.push_back(it->str());
    // One step of the band for each point of the plan, by flow; the point without a figure is
    // not drawn.
    ASSERT_EQ(bands.size(), 3u);
    // The bands are sorted by flow, the reverse of the plan's order: bands[0] is 30 l/h, bands[1]
    // is 300 and bands[2] is 1200. The comparisons further down rely on these places.
    EXPECT_EQ(attribute(bands[0], "data-flow"), 30);
    EXPECT_EQ(attribute(bands[0], "data-mpe"), 2);
    EXPECT_EQ(attribute(bands[2], "data-flow"), 1200);
    EXPECT_EQ(attribute(bands[2], "data-mpe"), 1);
    // The steps meet and run left to right; the 1 % step is narrower than the 2 % ones.
    EXPECT_NEAR(attribute(bands[0], "x") + attribute(bands[0], "width"), attribute(bands[1], "x"),
                0.02);
    EXPECT_LT(attribute(bands[2], "height"), attribute(bands[1], "height"));
    // The points keep the order of the measurements instead, so points[0] is the one at 1200 l/h
    // and belongs to bands[2], while points[1] belongs to bands[1].
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(attribute(points[0], "data-flow"), 1187.46);  // at its mean flow
    // The stated figures, as the table prints them.
    EXPECT_EQ(attribute(points[0], "data-error"), 0.812);
    EXPECT_EQ(attribute(points[0], "data-u"), 0.062);
    EXPECT_NE(points[1].find("data-verdict=\"fail\""), std::string::npos);

    // Where they are drawn: the passing point inside its step of the band, the failing one
    // below its step, each bar around its marker, the step of 1200 l/h right of 300 l/h's.
    const auto drawn = [&svg](const std::string& label) {
        // Takes the text from the point's label up to the end of its group, which holds its marker
        // and its bar. Labels count from 1, so "2" is the point with index 1.
        const std::size_t at = svg.find("data-label=\"" + label + "\"");
        return svg.substr(at, svg.find("</g>", at) - at);
    };
    const std::string pass = drawn("1"), fail = drawn("2");
    const double pass_y = attribute(pass, "cy");
    // In SVG y grows downwards: the band's y is its upper edge and y plus height its lower one.
    // Lying inside the band means being greater than the first and less than the second.
    EXPECT_GT(pass_y, attribute(bands[2], "y"));
    EXPECT_LT(pass_y, attribute(bands[2], "y") + attribute(bands[2], "height"));
    EXPECT_GT(attribute(bands[2], "x"), attribute(bands[1], "x"));
    std::smatch cross;
    // The failing marker is a cross and has no centre attribute. The pattern takes the y of both
    // ends of its first stroke, and their mean is the centre: ends at 90 and 98 would give 94.
    ASSERT_TRUE(std::regex_search(
        fail, cross,
        std::regex("class=\"marker fail\" d=\"M[-0-9.]+ ([-0-9.]+)L[-0-9.]+ ([-0-9.]+)")));
    const double fail_y = (std::stod(cross[1]) + std::stod(cross[2])) / 2;
    // Greater than the lower edge is lower on the page, as an error of -2.34 % lies below a band
    // that ends at -2 %.
    EXPECT_GT(fail_y, attribute(bands[1], "y") + attribute(bands[1], "height"));
    std::smatch bar;
    // The bar is a vertical line drawn from its lower end to its upper one, so the first number
    // has to be greater than the marker's y and the second less.
    ASSERT_TRUE(std::regex_search(
        pass, bar, std::regex("class=\"u-bar\" d=\"M[-0-9.]+ ([-0-9.]+)V([-0-9.]+)")));
    EXPECT_GT(std::stod(bar[1]), pass_y);
    EXPECT_LT(std::stod(bar[2]), pass_y);
}

TEST(ErrorCurve, WithoutFiguresItSaysSo) {
    // With neither points nor limits there is still a drawing, which says in words that there is
    // nothing to show.
    const std::string svg = render_error_curve({}, {}, "curve", Language::russian);
    EXPECT_NE(svg.find("ни у одной точки нет значения погрешности"), std::string::npos);
    // A point with no usable flow or figure is left out rather than drawn off the plot.
    const std::string some = render_error_curve({{"1", 0, 0.5, 0.1, PointVerdict::pass},
                                                 {"2", 300, std::nan(""), 0.1, PointVerdict::pass},
                                                 {"3", 300, 0.5, 0.1, PointVerdict::inconclusive}},
                                                {{300, 1}}, "curve");
    // The first point has zero flow and the second has no number as its error, so only the third
    // is drawn. An inconclusive verdict is no reason to leave a point out.
    EXPECT_EQ(count(some, "<g class=\"point\""), 1u);
    EXPECT_NE(some.find("data-verdict=\"inconclusive\""), std::string::npos);
}

TEST_F(Certificate, FileNamesAreSafeOnLinuxAndWindows) {
    // The start in local time with its offset. Colons are left out of both the time and the
    // offset, since Windows does not allow them in a file name.
    const std::string time = "_2026-12-16_12-00-00+0300.html";
    struct Case {
        std::string serial;
        std::string stem;  // the serial's part of the name
        bool hashed;       // followed by "~" and 8 hex digits of the serial
    };
    // A hash follows when characters were replaced or the serial was cut, here from 100 to 64. It
    // does not follow for an empty serial, nor for an underscore put before a device name: Windows
    // looks at the part before the first dot, so "con.7" would still name a device. Replacement
    // goes by character, not by byte: the two Cyrillic letters and the blank give three
    // underscores.
    const std::vector<Case> cases = {
        {"SN-7781", "SN-7781", false},
        {"sn_01.A", "sn_01.A", false},
        {"A/B\\C:D", "A_B_C_D", true},
        {"../../etc/passwd", "_._.._etc_passwd", true},
        {".hidden", "_hidden", true},
        {"x*?\"<>|y", "x______y", true},
        {"Сч 7\t", "___7_", true},
        {"", "no-serial", false},
        {"CON", "CON", false},  // "CON_2026-....html": its stem is not a device name
        {"con.7", "_con.7", false},
        {"LPT1.x", "_LPT1.x", false},
        {std::string(100, 'A'), std::string(64, 'A'), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.serial);
        const std::string name = certificate_file_name(c.serial, at(0));
        // An ASSERT, because the cut on the next line relies on the name being at least as long as
        // the stem.
        ASSERT_TRUE(name.starts_with(c.stem)) << name;
        std::string rest = name.substr(c.stem.size());
        if (c.hashed) {
            ASSERT_TRUE(std::regex_search(rest, std::regex("^~[0-9a-f]{8}"))) << name;
            // Nine characters: the "~" and the eight digits.
            rest = rest.substr(9);
        }
        // Nothing may stand between the stem, its hash if it has one, and the time, so this also
        // catches a hash where none is expected.
        EXPECT_EQ(rest, time) << name;
        for (const char bad : std::string("/\\:*?\"<>| \t"))
            EXPECT_EQ(name.find(bad), std::string::npos) << name;
        EXPECT_NE(name.front(), '.');
        // 255 is the usual limit for one name. The longest case here has 64 characters of serial,
        // 9 of hash and 30 of time and ending, 103 together.
        EXPECT_LE(name.size(), 255u);
    }
    // Serials that clean to the same text keep names of their own.
    EXPECT_NE(certificate_file_name("A/B", at(0)), certificate_file_name("A:B", at(0)));
    // "A_B" needs no cleaning and so has no hash, which keeps it apart from "A/B", cleaned to the
    // same letters but followed by one.
    EXPECT_NE(certificate_file_name("A/B", at(0)), certificate_file_name("A_B", at(0)));
}

// In a folder with a Cyrillic name and a blank, as the stand window's default one is: on
// Windows a UTF-8 name given to the narrow calls would name another folder.
TEST_F(Certificate, WrittenWholeBesideAnEarlierOneNeverOverIt) {
    const qvt::verify::Run run = three_point_run();
    // The clock's count in the name gives each run a folder of its own, so the count of files
    // below is not upset by what an earlier run left.
    const auto base =
        std::filesystem::temp_directory_path() /
        ("qvt-cert-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    const auto dir = base / qvt::path_from_utf8("Сертификаты поверки");
    std::filesystem::create_directories(dir);
    // write_certificate takes the folder as UTF-8 in an ordinary string, so the bytes are copied
    // over unchanged. Calling string() on the path could convert them to another encoding on
    // Windows.
    const std::u8string utf8_dir = dir.u8string();
    const std::string folder(utf8_dir.begin(), utf8_dir.end());
    const std::string first = write_certificate(folder, run, run.meters[0]);
    // The same meter and start lead to the same name, whatever the language, so the second file
    // gets "-2" before its ending.
    const std::string second = write_certificate(folder, run, run.meters[0], Language::russian);
    EXPECT_EQ(qvt::path_from_utf8(first).filename().string(),
              "SN-7781_2026-12-16_12-00-00+0300.html");
    EXPECT_EQ(qvt::path_from_utf8(second).filename().string(),
              "SN-7781_2026-12-16_12-00-00+0300-2.html");
    EXPECT_EQ(qvt::path_from_utf8(first).parent_path(), dir);
    const auto read = [](const std::string& path) {
        // Binary, so that Windows does not change line ends and the comparison is byte for byte.
        std::ifstream in(qvt::path_from_utf8(path), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    };
    // Read after the second write, so this also shows that the first file still holds the English
    // page.
    EXPECT_EQ(read(first), render_certificate(run, run.meters[0]));
    EXPECT_EQ(read(second), render_certificate(run, run.meters[0], Language::russian));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              2);  // no temporary file left
    // A missing folder is reported, not created.
    EXPECT_THROW(write_certificate(folder + "/missing", run, run.meters[0]), OutputError);
    // The checks above are EXPECTs, which go on after a failure, so the folder is removed even
    // when one of them fails.
    std::filesystem::remove_all(base);
}

}  // namespace
