// Local calendar time, the one place that picks the system's reentrant conversion.
#pragma once

#include <ctime>

namespace qvt {

// `time` in the system's time zone; a zeroed std::tm when the system cannot convert it.
std::tm to_local_time(std::time_t time);

}  // namespace qvt
