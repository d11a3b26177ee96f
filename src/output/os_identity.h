// The operating system's name and release, as the system reports them.
#pragma once

#include <string>

namespace qvt {

struct OsIdentity {
    std::string system;   // "Linux", "Windows", ...
    std::string release;  // kernel release on Linux, version number on Windows
};

OsIdentity current_os();

}  // namespace qvt
