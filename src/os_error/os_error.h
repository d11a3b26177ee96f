// The operating system's own words for a failure, the same on every machine: the serial
// facility, the log file and the virtual device all describe system failures through here.
#pragma once

#include <string>

namespace qvt {

// The C library's description of an errno value ("Permission denied", ...).
std::string errno_text(int error);

#ifdef _WIN32
// The system's description of a Win32 error code ("Access is denied.", without the
// line break FormatMessage ends it with).
std::string win32_error_text(unsigned long code);
#endif

}  // namespace qvt
