/*
 * Reports the system's name and release and sorts a system name into the kinds the program tells
 * apart. The two do not call each other: os_kind takes a name from its caller, such as the one
 * current_os returns.
 */
#include "platform/os_identity.h"

#include <cctype>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#endif

namespace qvt {

OsKind os_kind(std::string_view system) {
    std::string name(system);
    // std::tolower is undefined for negative values, which a plain char above 0x7F may be.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "linux") return OsKind::Linux;
    if (name == "windows") return OsKind::Windows;
    // Only a whole name matches, so "Windows 10" and an empty name both end here.
    return OsKind::Other;
}

#ifdef _WIN32

OsIdentity current_os() {
    // GetVersionEx lies to programs without a manifest; RtlGetVersion does not.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof(info);
    std::string release;
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
        auto fn = reinterpret_cast<RtlGetVersionFn>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
        // Until this call succeeds the release is empty. Version 10.0 gives "10" below build
        // 22000, and 6.1 gives "6.1".
        if (fn && fn(&info) == 0) {
            // Windows 11 still reports major version 10; its builds start at 22000.
            if (info.dwMajorVersion == 10 && info.dwBuildNumber >= 22000)
                release = "11";
            else if (info.dwMajorVersion == 10)
                release = "10";
            else
                release = std::to_string(info.dwMajorVersion) + "." +
                          std::to_string(info.dwMinorVersion);
        }
    }
    return {"Windows", release};
}

#else

OsIdentity current_os() {
    utsname name{};
    // A failed uname gives two empty strings, which os_kind reads as Other.
    if (uname(&name) != 0) return {"", ""};
    return {name.sysname, name.release};
}

#endif

}  // namespace qvt
