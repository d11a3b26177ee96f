// The chart and the report in one language each: every visible word of a document comes from
// its language's table; only the records' keys, ports, times, hex bytes and numbers are shared.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "presentation/language.h"
#include "presentation/plot_series.h"
#include "presentation/report.h"
#include "presentation/svg_plot.h"

namespace {

using namespace qvt::poll;
using Clock = std::chrono::system_clock;

std::vector<RecordField> fields(std::vector<std::pair<std::string_view, std::string>> values) {
    std::vector<RecordField> out;
    for (auto& [name, value] : values) out.push_back({name, std::move(value), true, true});
    return out;
}

// A stand that shows every kind of word a report has: a device that passes, one outside its
// limits with failed cycles, one with the wrong software version, one whose port failed, one
// whose port could not be opened, one a stop cut short; a run by count that was stopped.
struct Stand {
    StandRun run;
    std::vector<DeviceTally> devices;
    std::vector<std::vector<PlotPanel>> charts;
};

Stand make_stand(Language language) {
    Stand s;
    s.run.program = "qvt-poll 0.1.0";
    s.run.start = "2026-12-16T14:05:30.000+03:00";
    s.run.end = "2026-12-16T14:05:33.200+03:00";
    s.run.ports = {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB3"};
    s.run.services = {"1", "100", "101"};
    s.run.limits = {"flow_l_h=1200..1300", "software_version=217.00.3.14"};
    s.run.min_ok_percent = 90;
    s.run.planned_rounds = 50;
    s.run.rounds = 7;
    s.run.interrupted = true;
    const std::vector<Expectation> limits = {parse_expectation("flow_l_h=1200..1300"),
                                             parse_expectation("software_version=217.00.3.14")};
    const std::vector<std::uint8_t> services = {1, 100, 101};
    for (const char* pair : {"1:1", "1:2", "1:3"})
        s.devices.emplace_back("/dev/ttyUSB0", pair, services, limits);
    s.devices.emplace_back("/dev/ttyUSB1", "2:1", services, limits);
    s.devices.emplace_back("/dev/ttyUSB2", "3:1", services, limits);
    s.devices.emplace_back("/dev/ttyUSB3", "4:1", services, limits);
    for (int i = 0; i < 5; ++i) {
        DeviceTally& d = s.devices[static_cast<std::size_t>(i)];
        d.add(1, true, fields({{"software_version", i == 2 ? "217.00.3.15" : "217.00.3.14"}}));
        d.add(100, true, fields({{"flow_l_h", i == 1 ? "1328.5" : "1250"}, {"direction", "1"}}));
    }
    s.devices[1].add(100, false,
                     fields({{"time", "2026-12-16T14:05:31.100+03:00"},
                             {"outcome", "bad_checksum"},
                             {"error", "a reply of service 100 whose checksum does not hold"},
                             {"reply_hex", "01 01 01 01 64 FF"}}));
    s.devices[1].add(100, false,
                     fields({{"time", "2026-12-16T14:05:31.600+03:00"},
                             {"outcome", "no_reply"},
                             {"error", "nothing arrived within the 100 ms window"}}));

    StandOutcome outcome;
    outcome.started = Clock::now();
    outcome.ended = outcome.started + std::chrono::seconds(3);
    outcome.ports.push_back({"/dev/ttyUSB0", std::nullopt, {}});
    outcome.ports[0].result.rounds = 7;
    outcome.ports[0].result.cut_short = true;
    outcome.ports.push_back({"/dev/ttyUSB1", std::nullopt, {}});
    outcome.ports[1].result.rounds = 3;
    outcome.ports[1].result.port_failed = true;
    outcome.ports.push_back({"/dev/ttyUSB2", std::nullopt, {}});
    outcome.ports[2].result.rounds = 50;
    // The system's reason is its own text, in English whatever the document's language.
    OpenFailure refused;
    refused.step = qvt::PortStep::line_settings;
    refused.system_text = "Input/output error";
    outcome.ports.push_back({"/dev/ttyUSB3", refused, {}});
    outcome.ports[3].result.port_failed = true;
    settle_tallies(s.devices, outcome, s.run);

    for (std::size_t i = 0; i < s.devices.size(); ++i) {
        PlotCollector chart({1, 100, 101}, limits, language);
        CycleRecord r;
        r.service = 100;
        r.outcome = Outcome::no_reply;
        r.sent_at = SystemTime(std::chrono::seconds(1797411600));
        chart.add(r);
        s.charts.push_back(chart.panels());
    }
    return s;
}

std::string base64_decoded(const std::string& text) {
    std::string out;
    int bits = 0, value = 0;
    for (char c : text) {
        const auto at =
            std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
                .find(c);
        if (at == std::string_view::npos) break;
        value = value << 6 | static_cast<int>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(value >> bits & 0xFF);
        }
    }
    return out;
}

// Each run of `s` that stands between `open` and the next `close`.
std::vector<std::string> between(const std::string& s, std::string_view open,
                                 std::string_view close) {
    std::vector<std::string> out;
    for (std::size_t at = s.find(open); at != std::string::npos; at = s.find(open, at)) {
        const std::size_t from = at + open.size();
        const std::size_t to = s.find(close, from);
        if (to == std::string::npos) break;
        out.push_back(s.substr(from, to - from));
        at = to + close.size();
    }
    return out;
}

// `s` with each run from `open` to the next `close` (both included) made one blank. Done by
// hand: std::regex recurses once a character and overflows the stack on a page's long
// runs (a style sheet, a chart in base64).
std::string without_runs(const std::string& s, std::string_view open, std::string_view close) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t found = s.find(open); found != std::string::npos; found = s.find(open, at)) {
        const std::size_t end = s.find(close, found + open.size());
        if (end == std::string::npos) break;
        out.append(s, at, found - at);
        out += ' ';
        at = end + close.size();
    }
    out.append(s, at, std::string::npos);
    return out;
}

// What a reader sees: the text between tags (no style sheet), alt texts, and the text of each
// embedded chart.
std::string visible_text(const std::string& doc) {
    std::string charts;
    for (const std::string& image : between(doc, "src=\"data:image/svg+xml;base64,", "\"")) {
        charts += visible_text(base64_decoded(image)) + "\n";
    }
    std::string alts;
    for (const std::string& alt : between(doc, "alt=\"", "\"")) alts += alt + "\n";
    std::string text = without_runs(doc, "<style>", "</style>");
    text = without_runs(text, "<?xml", "?>");
    text = without_runs(text, "<", ">");
    return text + "\n" + alts + charts;
}

// The words left once the shared keys are taken out: the records' column names and outcomes,
// the program's and ports' names, times, hex bytes, units and line settings common to both
// languages, and the system's own reason for a failure.
std::string without_keys(std::string text) {
    for (const char* key :
         {"qvt-poll", "/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB3", "°C", "8N1",
          "Input/output error", "&amp;", "&lt;", "&gt;", "&quot;", "&apos;"})
        for (std::size_t at; (at = text.find(key)) != std::string::npos;)
            text.replace(at, std::string_view(key).size(), " ");
    for (const Quantity& q : quantities()) {
        text = std::regex_replace(text, std::regex("\\b" + std::string(q.name) + "\\b"), " ");
    }
    text = std::regex_replace(text, std::regex("\\b[a-z]+(_[a-z0-9]+)+\\b"), " ");
    text = std::regex_replace(text, std::regex("\\b(ok|garbled)\\b"), " ");
    text = std::regex_replace(text, std::regex("\\d{4}-\\d\\d-\\d\\dT[0-9:.+-]+"), " ");
    text = std::regex_replace(text, std::regex("\\b[0-9A-F]{2}( [0-9A-F]{2})*\\b"), " ");
    return text;
}

// Each word with a letter of `letters` ("latin" or "cyrillic"), for the message.
std::vector<std::string> words_with(const std::string& text, bool latin) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = text.find_first_not_of(" \n\t", i);
        if (start == std::string::npos) break;
        const std::size_t end = std::min(text.find_first_of(" \n\t", start), text.size());
        const std::string word = text.substr(start, end - start);
        bool found = false;
        for (std::size_t k = 0; k < word.size(); ++k) {
            const auto c = static_cast<unsigned char>(word[k]);
            if (latin && std::isalpha(c)) found = true;
            // Cyrillic letters are U+0400..U+04FF: a lead byte 0xD0..0xD3.
            if (!latin && c >= 0xD0 && c <= 0xD3) found = true;
        }
        if (found) out.push_back(word);
        i = end;
    }
    return out;
}

TEST(DocumentLanguage, TheReportAndItsChartsInOneLanguageEach) {
    for (const Language language : {Language::english, Language::russian}) {
        const bool russian = language == Language::russian;
        SCOPED_TRACE(russian ? "Russian" : "English");
        const Stand s = make_stand(language);
        std::vector<std::string> svgs;
        for (std::size_t i = 0; i < s.charts.size(); ++i) {
            svgs.push_back(render_svg_plot(s.charts[i],
                                           plot_title(s.devices[i].port(), {1, 100}, language),
                                           plot_note({1, 100}, language), language));
        }
        const std::string report = render_report(s.run, s.devices, svgs, language);
        const std::string seen = visible_text(report);
        // The report shows what it is meant to: charts, reasons, failed cycles.
        EXPECT_NE(seen.find(russian ? "НЕ ГОДЕН" : "FAIL"), std::string::npos);
        EXPECT_NE(seen.find(russian ? "допуск" : "limits"), std::string::npos) << seen;
        EXPECT_NE(seen.find(russian ? "после 7 из 50 раундов" : "after 7 of 50 rounds"),
                  std::string::npos)
            << seen;
        EXPECT_NE(seen.find(russian ? "его порт отказал после 3 из 50 раундов"
                                    : "its port failed after 3 of 50 rounds"),
                  std::string::npos)
            << seen;
        EXPECT_NE(seen.find(russian ? "не удалось открыть порт /dev/ttyUSB3: порт не принял "
                                      "параметры линии (4800 бод, 8N1): Input/output error"
                                    : "cannot open /dev/ttyUSB3: the port did not take the line "
                                      "settings (4800 baud, 8N1): Input/output error"),
                  std::string::npos)
            << seen;
        EXPECT_NE(seen.find(russian ? "неверная контрольная сумма: 01 01 01 01 64 FF"
                                    : "a reply of service 100 whose checksum does not hold"),
                  std::string::npos)
            << seen;
        EXPECT_NE(seen.find(russian ? "Сервис 1: нечего показать" : "Service 1: nothing to chart"),
                  std::string::npos)
            << seen;
        EXPECT_EQ(words_with(without_keys(seen), russian), std::vector<std::string>{});
        // The other language's table leaves nothing behind either.
        EXPECT_NE(report.find(russian ? "<html lang=\"ru\">" : "<html lang=\"en\">"),
                  std::string::npos);
    }
}

TEST(DocumentLanguage, ChosenByOptionElseByTheLocale) {
    EXPECT_EQ(parse_language("en"), Language::english);
    EXPECT_EQ(parse_language("ru"), Language::russian);
    EXPECT_EQ(parse_language("RU"), std::nullopt);
    EXPECT_EQ(parse_language(""), std::nullopt);
    struct Case {
        const char *lc_all, *lc_messages, *lang;
        Language expected;
    };
    const std::vector<Case> cases = {
        {nullptr, nullptr, nullptr, Language::english},
        {nullptr, nullptr, "ru_RU.UTF-8", Language::russian},
        {nullptr, "ru_UA.UTF-8", "en_GB.UTF-8", Language::russian},
        {"C", nullptr, "ru_RU.UTF-8", Language::english},  // LC_ALL decides when set
        {"", "", "ru_RU.UTF-8", Language::russian},        // an empty one is not set
        {"en_US.UTF-8", "ru_RU.UTF-8", "ru_RU.UTF-8", Language::english},
        {nullptr, nullptr, "rus", Language::english},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lc_all ? c.lc_all : "-") + " " +
                     (c.lc_messages ? c.lc_messages : "-") + " " + (c.lang ? c.lang : "-"));
        EXPECT_EQ(language_of_locale(c.lc_all, c.lc_messages, c.lang), c.expected);
    }
}

}  // namespace
