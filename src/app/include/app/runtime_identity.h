// The second start-up console line: the run-time environment and its version.
#pragma once

#include <string>

namespace qvt {

// "Qt 6.4.2 (GCC 12.2.0)": the Qt library the program runs on, and the compiler it was built with.
std::string runtime_identity();

}  // namespace qvt
