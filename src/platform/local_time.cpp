#include "platform/local_time.h"

namespace qvt {

std::tm to_local_time(std::time_t time) {
    std::tm local{};
#ifdef _WIN32
    if (localtime_s(&local, &time) != 0) local = std::tm{};
#else
    if (localtime_r(&time, &local) == nullptr) local = std::tm{};
#endif
    return local;
}

}  // namespace qvt
