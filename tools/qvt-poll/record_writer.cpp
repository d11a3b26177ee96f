/*
 * Puts text out through plain file descriptors, with small wrappers hiding the difference between
 * the Windows and POSIX calls. RecordWriter holds one descriptor for its lifetime and loops until
 * a record is fully taken; write_whole_file() is separate and uses a stream of its own. Failures
 * surface as OutputError.
 */
#include "record_writer.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace qvt::poll {

namespace {

std::string reason(int err) {
    return std::generic_category().message(err);
}

#ifdef _WIN32
int open_file(const std::string& path) {
    return _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_APPEND | _O_BINARY,
                 _S_IREAD | _S_IWRITE);
}
long write_some(int fd, const char* data, std::size_t size) {
    // _write() takes an unsigned count but returns an int, so a call is capped at 1 GiB, which
    // fits both. The loop in RecordWriter::write() sends what is left.
    const unsigned chunk = size > 0x40000000u ? 0x40000000u : static_cast<unsigned>(size);
    return _write(fd, data, chunk);
}
int close_file(int fd) {
    return _close(fd);
}
#else
int open_file(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0666);
}
long write_some(int fd, const char* data, std::size_t size) {
    return static_cast<long>(::write(fd, data, size));
}
int close_file(int fd) {
    return ::close(fd);
}
#endif

}  // namespace

RecordWriter::RecordWriter(const std::string& path) {
    if (path.empty()) {
        name_ = "standard output";
#ifdef _WIN32
        // The records carry their own line endings: no translation on the way out.
        _setmode(1, _O_BINARY);
#endif
        fd_ = 1;
        return;
    }
    name_ = path;
    fd_ = open_file(path);
    if (fd_ < 0) throw OutputError(path + ": " + reason(errno));
    // Set only for a descriptor opened here; standard output stays open when the writer is
    // destroyed.
    owned_ = true;
}

RecordWriter::~RecordWriter() {
    if (owned_ && fd_ >= 0) close_file(fd_);
}

void RecordWriter::write(std::string_view text) {
    // One call for the whole record; a pipe or a full disk may take less, and the rest
    // follows at once.
    while (!text.empty()) {
        const long n = write_some(fd_, text.data(), text.size());
        if (n < 0) {
            // A signal that interrupts the call before anything is written is no failure; the same
            // bytes are offered again.
            if (errno == EINTR) continue;
            throw OutputError(name_ + ": " + reason(errno));
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void write_whole_file(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Closing flushes the stream's buffer, so a disk that fills up at that point is still caught
    // by the test below.
    if (out) out.close();
    if (!out) throw OutputError(path + ": cannot be written");
}

}  // namespace qvt::poll
