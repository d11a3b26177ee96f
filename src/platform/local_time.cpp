/*
 * Turns moments into local calendar time and text. The system-dependent conversion is confined to
 * to_local_time, and the rest works from the std::tm it returns. iso_time joins the date from
 * format_time to a suffix built from utc_offset_seconds.
 */
#include "platform/local_time.h"

#include <cstdio>

namespace qvt {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long days_from_civil(long long y, unsigned m, unsigned d) {
    // Years are counted from March, so a leap day comes last; January and February belong to the
    // year before. 1970-01-01 becomes year 1969, era 4, day 135080 of the era: 584388 + 135080 -
    // 719468 = 0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

long long seconds_of(const std::tm& tm) {
    return days_from_civil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1),
                           static_cast<unsigned>(tm.tm_mday)) *
               86400 +
           tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
}

}  // namespace

std::tm to_local_time(std::time_t time) {
    std::tm local{};
#ifdef _WIN32
    // The two run-times take the arguments in opposite order and report failure differently; the
    // reset discards whatever a failed call left in the fields.
    if (localtime_s(&local, &time) != 0) local = std::tm{};
#else
    if (localtime_r(&time, &local) == nullptr) local = std::tm{};
#endif
    return local;
}

std::tm local_now() {
    return to_local_time(std::time(nullptr));
}

std::string format_time(const std::tm& time, const char* pattern) {
    char buffer[128];
    // strftime returns 0 when the text does not fit, which gives an empty string.
    const std::size_t length = std::strftime(buffer, sizeof buffer, pattern, &time);
    return std::string(buffer, length);
}

long utc_offset_seconds(std::time_t time) {
    return static_cast<long>(seconds_of(to_local_time(time)) - static_cast<long long>(time));
}

std::string iso_time(std::chrono::system_clock::time_point time) {
    // The whole seconds are taken by flooring, so the milliseconds always belong to the
    // second that is shown.
    const auto since = time.time_since_epoch();
    // 250 ms before the epoch gives -1 s and 750 ms, not 0 s and -250 ms.
    const auto secs = std::chrono::floor<std::chrono::seconds>(since);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count();
    const auto t = static_cast<std::time_t>(secs.count());
    const long offset = utc_offset_seconds(t);
    // The remainder by a day keeps the hours within two digits, whatever the offset.
    const int minutes = static_cast<int>((offset < 0 ? -offset : offset) / 60 % (24 * 60));
    char buf[32];
    std::snprintf(buf, sizeof buf, ".%03d%c%02d:%02d", static_cast<int>(ms % 1000),
                  offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return format_time(to_local_time(t), "%Y-%m-%dT%H:%M:%S") + buf;
}

}  // namespace qvt
