// The store's texts: times in UTC, run ids, the words of statuses and verdicts, and where a
// user's store file is by default.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "results_store/default_location.h"
#include "results_store/records.h"

namespace qvt::results {
namespace {

using namespace std::chrono;

TEST(UtcText, WritesAndReadsBackToTheMillisecond) {
    const std::vector<std::pair<TimePoint, std::string>> cases{
        {TimePoint{}, "1970-01-01T00:00:00.000Z"},
        {TimePoint{sys_days{2024y / February / 29}} + 23h + 59min + 59s + 999ms,
         "2024-02-29T23:59:59.999Z"},
        {TimePoint{sys_days{2026y / December / 16}} + 18h + 4min + 5s + 7ms,
         "2026-12-16T18:04:05.007Z"},
    };
    for (const auto& [time, text] : cases) {
        EXPECT_EQ(utc_text(time), text);
        EXPECT_EQ(utc_from_text(text), time) << text;
    }
    for (const char* bad :
         {"", "2026-12-16T18:04:05Z", "2026-02-30T00:00:00.000Z", "2026-12-16 18:04:05.000Z",
          "2026-12-16T24:00:00.000Z", "2026-12-16T18:04:05.000+", "2026-1a-16T18:04:05.000Z"})
        EXPECT_FALSE(utc_from_text(bad).has_value()) << bad;
}

TEST(RunId, IsAFreshVersion4Uuid) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = new_run_id();
        ASSERT_EQ(id.size(), 36u) << id;
        for (std::size_t at : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[at], '-') << id;
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(RecordTexts, EveryValueHasItsWordAndBack) {
    for (RunStatus s : {RunStatus::Open, RunStatus::Finished, RunStatus::Aborted})
        EXPECT_EQ(run_status_from_text(to_text(s)), s);
    for (Verdict v :
         {Verdict::Pass, Verdict::Fail, Verdict::Inconclusive, Verdict::Void, Verdict::NoResult})
        EXPECT_EQ(verdict_from_text(to_text(v)), v);
    EXPECT_EQ(to_text(Verdict::NoResult), "no_result");
    EXPECT_FALSE(verdict_from_text("PASS").has_value());
    EXPECT_FALSE(run_status_from_text("").has_value());
}

TEST(DefaultResultsPath, IsInTheSystemsPlaceForAUsersData) {
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        std::optional<std::string> expected;
    };
#ifdef _WIN32
    const std::vector<Case> cases{
        {{{"LOCALAPPDATA", "C:\\Users\\Ольга\\AppData\\Local"}},
         "C:\\Users\\Ольга\\AppData\\Local\\tarvemo-qvt-stream\\results.sqlite"},
        {{{"LOCALAPPDATA", "D:\\Data\\"}}, "D:\\Data\\tarvemo-qvt-stream\\results.sqlite"},
        {{{"LOCALAPPDATA", "relative"}}, std::nullopt},
        {{}, std::nullopt},
    };
#else
    const std::vector<Case> cases{
        {{{"XDG_DATA_HOME", "/data/me"}, {"HOME", "/home/me"}},
         "/data/me/tarvemo-qvt-stream/results.sqlite"},
        {{{"XDG_DATA_HOME", "/data/me/"}}, "/data/me/tarvemo-qvt-stream/results.sqlite"},
        {{{"HOME", "/home/ольга"}}, "/home/ольга/.local/share/tarvemo-qvt-stream/results.sqlite"},
        // Relative or empty: not used, as the XDG rules say.
        {{{"XDG_DATA_HOME", "data"}, {"HOME", "/home/me"}},
         "/home/me/.local/share/tarvemo-qvt-stream/results.sqlite"},
        {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/me"}},
         "/home/me/.local/share/tarvemo-qvt-stream/results.sqlite"},
        {{{"HOME", ""}}, std::nullopt},
        {{}, std::nullopt},
    };
#endif
    for (const Case& c : cases) {
        const auto path = default_results_path([&](const char* name) -> std::optional<std::string> {
            const auto found = c.env.find(name);
            if (found == c.env.end()) return std::nullopt;
            return found->second;
        });
        EXPECT_EQ(path, c.expected);
    }
    EXPECT_TRUE(default_results_path().has_value()) << "the test's own environment";
}

}  // namespace
}  // namespace qvt::results
