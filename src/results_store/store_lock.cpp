#include "store_lock.h"

#include "platform/os_error.h"
#include "results_store/results_store.h"

#ifdef _WIN32
#include <windows.h>

#include "platform/text_conversion.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#endif

namespace qvt::results {

namespace {

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
    throw StoreError("the lock file " + path + " " + why);
}

}  // namespace

#ifdef _WIN32

StoreLock::StoreLock(const std::string& path) {
    const auto wide = to_wide(path);
    if (!wide) refuse(path, "cannot be opened: its name is not UTF-8");
    // Opened without sharing: a second opening fails until this handle is closed, which the
    // system does when the program ends in any way.
    HANDLE handle = CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION)
            refuse(path, "is held: the store is in use by another program");
        refuse(path, "cannot be opened: " + win32_error_text(error));
    }
    handle_ = handle;
}

StoreLock::~StoreLock() {
    CloseHandle(static_cast<HANDLE>(handle_));
}

#else

StoreLock::StoreLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) refuse(path, "cannot be opened: " + errno_text(errno));
    // flock belongs to this open file: a second opening, in this program or another, is
    // refused, and a killed program's lock goes with it.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd_);
        if (error == EWOULDBLOCK) refuse(path, "is held: the store is in use by another program");
        refuse(path, "cannot be locked: " + errno_text(error));
    }
}

StoreLock::~StoreLock() {
    ::close(fd_);
}

#endif

}  // namespace qvt::results
