#include "platform/local_time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>

namespace qvt {
namespace {

// Sets the process's time zone for one test and puts the old one back.
class TimeZone : public ::testing::Test {
  protected:
    void use(const char* zone) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        had_ = std::getenv("TZ") != nullptr;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    void TearDown() override {
        if (had_)
            ::setenv("TZ", saved_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    bool had_ = false;
    std::string saved_;
};

TEST_F(TimeZone, CalendarFieldsInTheSystemsZone) {
    use("UTC-3");  // POSIX sign: three hours east of UTC
    // 2026-12-16 23:30:15 UTC is already the 17th three hours east.
    const std::tm t = to_local_time(1'797'463'815);
    EXPECT_EQ(t.tm_year + 1900, 2026);
    EXPECT_EQ(t.tm_mon + 1, 12);
    EXPECT_EQ(t.tm_mday, 17);
    EXPECT_EQ(t.tm_hour, 2);
    EXPECT_EQ(t.tm_min, 30);
    EXPECT_EQ(t.tm_sec, 15);
}

TEST_F(TimeZone, ATimeTheSystemCannotConvertGivesZeroedFields) {
    use("UTC");
    const std::tm t = to_local_time(std::numeric_limits<std::time_t>::max());
    EXPECT_EQ(t.tm_year, 0);
    EXPECT_EQ(t.tm_mday, 0);
    EXPECT_EQ(t.tm_hour, 0);
}

TEST_F(TimeZone, IsoTimesAreLocalWithMillisecondsAndTheirOffset) {
    using std::chrono::milliseconds;
    using SystemTime = std::chrono::system_clock::time_point;
    // 2026-12-16 09:00:00.125 UTC.
    const auto at = [](int ms_after) {
        return SystemTime(std::chrono::seconds(1797411600)) + milliseconds(125 + ms_after);
    };
    use("UTC0");
    EXPECT_EQ(iso_time(at(0)), "2026-12-16T09:00:00.125+00:00");
    EXPECT_EQ(iso_time(at(875)), "2026-12-16T09:00:01.000+00:00");
    use("EST5");
    EXPECT_EQ(iso_time(at(0)), "2026-12-16T04:00:00.125-05:00");
    use("IST-5:30");
    EXPECT_EQ(iso_time(at(0)), "2026-12-16T14:30:00.125+05:30");
    // The hour that repeats when the clocks go back (Berlin, 2026-10-25 03:00 CEST -> 02:00
    // CET) reads differently the second time.
    use("CET-1CEST,M3.5.0,M10.5.0/3");
    const SystemTime first(std::chrono::seconds(1792888200));  // 00:30 UTC
    EXPECT_EQ(iso_time(first), "2026-10-25T02:30:00.000+02:00");
    EXPECT_EQ(iso_time(first + std::chrono::hours(1)), "2026-10-25T02:30:00.000+01:00");
    // Before 1970 (which the Windows run-time cannot show at all) the milliseconds still
    // belong to the second shown.
    use("EST5");
    EXPECT_EQ(iso_time(SystemTime(milliseconds(-1))), "1969-12-31T18:59:59.999-05:00");
}

}  // namespace
}  // namespace qvt
