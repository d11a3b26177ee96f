#include "records/record_writer.h"

#include "platform/file_path.h"
#include "platform/os_error.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qvt::poll {

namespace {

std::string reason(int err) {
    return errno_text(err);
}

#ifdef _WIN32
// UTF-8 names: the wide calls, not the ANSI code page's.
int open_file(const std::string& path) {
    return _wopen(path_from_utf8(path).c_str(),
                  _O_WRONLY | _O_CREAT | _O_TRUNC | _O_APPEND | _O_BINARY, _S_IREAD | _S_IWRITE);
}
// A write to a pipe cannot be watched on Windows: it waits until the pipe takes it.
bool wait_writable(int, std::stop_token) {
    return true;
}
long write_some(int fd, const char* data, std::size_t size) {
    const unsigned chunk = size > 0x40000000u ? 0x40000000u : static_cast<unsigned>(size);
    return _write(fd, data, chunk);
}
int close_file(int fd) {
    return _close(fd);
}
// The size of a regular file, or -1 for anything else (a console, a pipe).
long long regular_size(int fd) {
    struct _stat64 st {};
    if (_fstat64(fd, &st) != 0 || (st.st_mode & _S_IFREG) == 0) return -1;
    return st.st_size;
}
void cut_back(int fd, long long size) {
    _chsize_s(fd, size);
}
int remove_file(const std::string& path) {
    return _wunlink(path_from_utf8(path).c_str());
}
#else
int open_file(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
}
// Waits until a pipe, terminal or socket takes a write without blocking; false when
// `give_up` is requested first.
bool wait_writable(int fd, std::stop_token give_up) {
    for (;;) {
        if (give_up.stop_requested()) return false;
        pollfd p{fd, POLLOUT, 0};
        const int n = ::poll(&p, 1, 100);
        if (n > 0 || (n < 0 && errno != EINTR)) return true;  // the write says what failed
    }
}
long write_some(int fd, const char* data, std::size_t size) {
    return static_cast<long>(::write(fd, data, size));
}
int close_file(int fd) {
    return ::close(fd);
}
long long regular_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<long long>(st.st_size);
}
void cut_back(int fd, long long size) {
    // Nothing more can be done when this fails too: the failure that led here is reported.
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return;
}
int remove_file(const std::string& path) {
    return ::unlink(path.c_str());
}
#endif

// Opens for writing; a wait in the system (a FIFO with no reader yet) ends with a stop.
int open_waiting(const std::string& path, const std::stop_token& stop) {
    for (;;) {
        const int fd = open_file(path);
        if (fd >= 0 || errno != EINTR) return fd;
        if (stop.stop_requested()) {
            errno = EINTR;
            return -1;
        }
    }
}

}  // namespace

RecordWriter::RecordWriter(const std::string& path, std::stop_token stop) {
    if (path.empty()) {
        name_ = "standard output";
#ifdef _WIN32
        // The records carry their own line endings: no translation on the way out.
        _setmode(1, _O_BINARY);
#endif
        fd_ = 1;
    } else {
        name_ = path;
        fd_ = open_waiting(path, stop);
        if (fd_ < 0) throw OutputError("cannot write " + path + ": " + reason(errno));
        owned_ = true;
    }
    complete_ = regular_size(fd_);
}

RecordWriter::~RecordWriter() {
    if (owned_ && fd_ >= 0) close_file(fd_);
}

void RecordWriter::write(std::string_view text, std::stop_token give_up) {
    // One call for the whole record in a file. Anything else is watched, and given what it
    // takes without blocking (a pipe: PIPE_BUF bytes once it has room), so that a reader
    // that stopped reading holds the writer only until it gives up.
    const bool watched = complete_ < 0;
    const std::size_t whole = text.size();
    while (!text.empty()) {
        long n = -1;
        errno = EINTR;
        if (!watched || wait_writable(fd_, give_up)) {
#ifdef _WIN32
            n = write_some(fd_, text.data(), text.size());
#else
            n = write_some(fd_, text.data(),
                           watched ? std::min<std::size_t>(text.size(), PIPE_BUF) : text.size());
#endif
        }
        if (n >= 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
            if (n > 0) continue;
        }
        const int err = n < 0 ? errno : ENOSPC;
        if (n < 0 && err == EINTR && !give_up.stop_requested()) continue;
        if (complete_ >= 0) cut_back(fd_, complete_);
        throw OutputError("cannot write " + name_ + ": " +
                          (err == EINTR
                               ? std::string("the write was blocked when the run was stopped")
                               : reason(err)));
    }
    if (complete_ >= 0) complete_ += static_cast<long long>(whole);
}

void check_whole_file(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path_from_utf8(path), ec)) {
        throw OutputError("cannot write " + path + ": " + reason(EISDIR));
    }
    const std::string probe = path + ".tmp";
    const int fd = open_file(probe);
    if (fd < 0) throw OutputError("cannot write " + path + ": " + reason(errno));
    close_file(fd);
    remove_file(probe);
}

void write_whole_file(const std::string& path, std::string_view text) {
    const std::string temporary = path + ".tmp";
    const int fd = open_file(temporary);
    if (fd < 0) throw OutputError("cannot write " + path + ": " + reason(errno));
    int err = 0;
    while (!text.empty() && err == 0) {
        const long n = write_some(fd, text.data(), text.size());
        if (n > 0) {
            text.remove_prefix(static_cast<std::size_t>(n));
        } else if (n == 0) {
            err = ENOSPC;
        } else if (errno != EINTR) {
            err = errno;
        }
    }
    if (close_file(fd) != 0 && err == 0) err = errno;
    if (err == 0) {
        std::error_code ec;
        std::filesystem::rename(path_from_utf8(temporary), path_from_utf8(path), ec);
        if (!ec) return;
        remove_file(temporary);
        throw OutputError("cannot write " + path + ": " + error_code_text(ec));
    }
    remove_file(temporary);
    throw OutputError("cannot write " + path + ": " + reason(err));
}

}  // namespace qvt::poll
