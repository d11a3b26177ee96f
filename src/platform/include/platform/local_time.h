// Local calendar time, the one place that picks the system's reentrant conversion and works
// out the offset from UTC; the log file, the records and the chart all read time from here.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace qvt {

// `time` in the system's time zone; a zeroed std::tm when the system cannot convert it.
std::tm to_local_time(std::time_t time);

// Now, as local calendar time.
std::tm local_now();

// strftime with `pattern`.
std::string format_time(const std::tm& time, const char* pattern);

// The offset of local time from UTC at `time`, in seconds east: the local calendar time read
// as if it were UTC, less the moment itself (alike with every C run-time, where tm_gmtoff
// and strftime's %z are not).
long utc_offset_seconds(std::time_t time);

// Local time with milliseconds and its offset from UTC, "2026-12-16T14:05:30.125+03:00": an
// hour that repeats when the clocks go back stays in order.
std::string iso_time(std::chrono::system_clock::time_point time);

}  // namespace qvt
