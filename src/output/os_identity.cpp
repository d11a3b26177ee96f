/*
 * Asks the running system for its name and release on each call and keeps nothing between calls.
 * Windows is read through ntdll, other systems through uname.
 */
#include "output/os_identity.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/utsname.h>
#endif

namespace qvt {

#ifdef _WIN32

OsIdentity current_os() {
    // GetVersionEx lies to programs without a manifest; RtlGetVersion does not.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW info{};
    // RtlGetVersion needs the structure's size filled in before the call.
    info.dwOSVersionInfoSize = sizeof(info);
    std::string release;
    // ntdll is already mapped into the process and GetModuleHandleW takes no reference, so there
    // is nothing to free.
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
        auto fn = reinterpret_cast<RtlGetVersionFn>(
            reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
        // Zero is success; on failure the release stays empty while the name is still "Windows".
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
    if (uname(&name) != 0) return {"", ""};
    return {name.sysname, name.release};
}

#endif

}  // namespace qvt
