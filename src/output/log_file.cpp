#include "output/log_file.h"

#include "platform/local_time.h"
#include "platform/os_error.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <io.h>
#include <share.h>
#else
#include <unistd.h>
#endif

namespace qvt {

namespace {

constexpr const char* kLogDirectory = "logs";
constexpr const char* kEntryTimePattern = "%Y-%m-%d %H:%M:%S";

// The C library's own words for an errno value.
std::string failure_text(int error) {
    if (error == 0) error = EIO;  // a short write that set no errno is still an I/O failure
    return errno_text(error);
}

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Binary mode: the line endings in the file are exactly the ones written.
FileHandle open_for_append(const std::string& path) {
#ifdef _WIN32
    // Shared like a POSIX file, so a viewer may hold the log open while entries are added.
    return FileHandle(_fsopen(path.c_str(), "ab", _SH_DENYNO));
#else
    return FileHandle(std::fopen(path.c_str(), "ab"));
#endif
}

// Best effort: the caller reports the write's own failure, not this one's.
void truncate_to(std::FILE* file, long size) {
#ifdef _WIN32
    _chsize_s(_fileno(file), size);
#else
    [[maybe_unused]] const int ignored = ::ftruncate(fileno(file), size);
#endif
}

// Anything named "logs" is taken as it is; only a missing name is created.
void ensure_log_directory() {
    namespace fs = std::filesystem;
    const fs::path directory(kLogDirectory);
    std::error_code error;
    const fs::file_status status = fs::symlink_status(directory, error);
    if (fs::exists(status)) return;
    if (status.type() == fs::file_type::not_found) {
        error.clear();
        fs::create_directory(directory, error);
    }
    if (error) {
        throw LogError(std::string("Не удалось создать каталог ") + kLogDirectory + ": " +
                       error_code_text(error));
    }
}

}  // namespace

FileConventions native_file_conventions() {
#ifdef _WIN32
    return {'\\', "\r\n"};
#else
    return {'/', "\n"};
#endif
}

std::string log_file_name(const std::tm& time) {
    return "tarvemo_qvt_" + format_time(time, "%Y%m%d_%H%M%S") + ".log";
}

std::string with_line_endings(std::string_view text, std::string_view line_ending) {
    std::string result;
    result.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            result += line_ending;
            ++i;
        } else if (text[i] == '\n') {
            result += line_ending;
        } else {
            result += text[i];
        }
    }
    return result;
}

LogFile::LogFile(LocalClock clock, FileConventions conventions)
    : clock_(std::move(clock)), conventions_(conventions) {}

void LogFile::create(std::string_view system, std::string_view release) {
    ensure_log_directory();

    // The path is known before the file is opened, so a failure below can name it.
    path_ = std::string(kLogDirectory) + conventions_.path_separator + log_file_name(clock_());

    const std::string_view eol = conventions_.line_ending;
    std::string header = "Tarvemo QVT Stream Log - " + format_time(clock_(), kEntryTimePattern);
    header += eol;
    header += "ОС: ";
    header += system;
    header += ' ';
    header += release;
    header += eol;
    header.append(50, '=');
    header += eol;
    // A file of this name is left from a run in the same second (or before the clock was
    // set back): it is appended to, so that run's log survives.
    append(header, "Не удалось создать лог-файл ");
}

void LogFile::write_entry(std::string_view message) {
    if (path_.empty()) return;
    std::string entry = "[" + format_time(clock_(), kEntryTimePattern) + "] ";
    entry += with_line_endings(message, conventions_.line_ending);
    entry += conventions_.line_ending;
    append(entry, "Не удалось записать в лог-файл ");
}

void LogFile::append(std::string_view text, std::string_view failure) {
    const auto fail = [&](int error) {
        throw LogError(std::string(failure) + path_ + ": " + failure_text(error));
    };
    FileHandle file = open_for_append(path_);
    if (!file) fail(errno);
    // Unbuffered, so every byte is written (or refused) here and fclose has nothing left to
    // write. A full disk can take part of an entry: it is cut back to where it began, so the
    // next entry does not run on from a torn line. On a throw the handle still closes the file.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    const long start = std::fseek(file.get(), 0, SEEK_END) == 0 ? std::ftell(file.get()) : -1;
    const auto cut_back_and_fail = [&](int error) {
        if (start >= 0) truncate_to(file.get(), start);
        fail(error);
    };
    if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size())
        cut_back_and_fail(errno);
    if (std::fflush(file.get()) != 0) cut_back_and_fail(errno);
    if (std::fclose(file.release()) != 0) fail(errno);
}

}  // namespace qvt
