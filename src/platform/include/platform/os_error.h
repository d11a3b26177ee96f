// The operating system's own words for a failure, the same on every machine: the serial
// facility, the log file and the virtual device all describe system failures through here.
#pragma once

#include <exception>
#include <string>
#include <system_error>

namespace qvt {

// The C library's description of an errno value ("Permission denied", ...).
std::string errno_text(int error);

// The text of an error code of the system's or the C library's category, by the two
// above; any other category's own message.
std::string error_code_text(const std::error_code& error);

// What a caught exception says. A std::system_error (from the standard library's threads,
// locks, file system) carries the system's words in the process locale's language: they
// are replaced by error_code_text's.
std::string exception_text(const std::exception& failure);

#ifdef _WIN32
// The system's description of a Win32 error code ("Access is denied.", without the
// line break FormatMessage ends it with).
std::string win32_error_text(unsigned long code);
#endif

}  // namespace qvt
