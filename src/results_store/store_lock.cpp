#include "store_lock.h"

#include <chrono>
#include <thread>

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

// A reader's probe holds the lock for as long as it reads a history (milliseconds): a writer
// that comes meanwhile tries again for this long before it calls the store in use.
constexpr std::chrono::milliseconds kReaderPatience{1000};
constexpr std::chrono::milliseconds kRetryEvery{20};

// Calls `attempt` until it is true or the patience is spent; whether it was.
template <typename Attempt>
bool within_patience(Attempt attempt) {
    const auto until = std::chrono::steady_clock::now() + kReaderPatience;
    for (;;) {
        if (attempt()) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(kRetryEvery);
    }
}

}  // namespace

#ifdef _WIN32

StoreLock::StoreLock(const std::string& path) {
    const auto wide = to_wide(path);
    if (!wide) refuse(path, "cannot be opened: its name is not UTF-8");
    // Opened without sharing: a second opening fails until this handle is closed, which the
    // system does when the program ends in any way.
    HANDLE handle = INVALID_HANDLE_VALUE;
    DWORD error = ERROR_SUCCESS;
    within_patience([&] {
        handle = CreateFileW(wide->c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
        error = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        return error != ERROR_SHARING_VIOLATION;
    });
    if (handle == INVALID_HANDLE_VALUE) {
        if (error == ERROR_SHARING_VIOLATION)
            refuse(path, "is held: the store is in use by another program");
        refuse(path, "cannot be opened: " + win32_error_text(error));
    }
    handle_ = handle;
}

StoreLock::~StoreLock() {
    CloseHandle(static_cast<HANDLE>(handle_));
}

WriterProbe::WriterProbe(const std::string& path) {
    const auto wide = to_wide(path);
    if (!wide) return;
    // Reading, shared with other readers: refused while a writer has it unshared, and a
    // writer is refused while this handle is open.
    HANDLE handle = CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        handle_ = handle;
        found_ = Found::NoWriter;
        return;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
        found_ = Found::NoLockFile;
    else if (error == ERROR_SHARING_VIOLATION)
        found_ = Found::Writer;
}

WriterProbe::~WriterProbe() {
    if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
}

#else

StoreLock::StoreLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) refuse(path, "cannot be opened: " + errno_text(errno));
    // flock belongs to this open file: a second opening, in this program or another, is
    // refused, and a killed program's lock goes with it.
    int error = 0;
    within_patience([&] {
        error = ::flock(fd_, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
        return error != EWOULDBLOCK && error != EINTR;
    });
    if (error != 0) {
        ::close(fd_);
        if (error == EWOULDBLOCK || error == EINTR)
            refuse(path, "is held: the store is in use by another program");
        refuse(path, "cannot be locked: " + errno_text(error));
    }
}

StoreLock::~StoreLock() {
    ::close(fd_);
}

WriterProbe::WriterProbe(const std::string& path) {
    // Read only, never made: a reader may have no right to write beside the file.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        if (errno == ENOENT) found_ = Found::NoLockFile;
        return;
    }
    if (::flock(fd_, LOCK_SH | LOCK_NB) == 0) {
        found_ = Found::NoWriter;
        return;
    }
    if (errno == EWOULDBLOCK) found_ = Found::Writer;
    ::close(fd_);
    fd_ = -1;
}

WriterProbe::~WriterProbe() {
    if (fd_ >= 0) ::close(fd_);
}

#endif

}  // namespace qvt::results
