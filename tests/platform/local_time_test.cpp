#include "platform/local_time.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qvt
