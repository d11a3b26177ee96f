// The operating system's name and release, as the system reports them, and the kind of
// system that decides what the program does differently.
#pragma once

#include <string>
#include <string_view>

namespace qvt {

struct OsIdentity {
    std::string system;   // "Linux", "Windows", ...
    std::string release;  // kernel release on Linux, version number on Windows
};

OsIdentity current_os();

enum class OsKind { Linux, Windows, Other };

// The system's name compared, in lower case, with "linux" and "windows".
OsKind os_kind(std::string_view system);

}  // namespace qvt
