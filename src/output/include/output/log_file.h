// The per-run log file: its name, header and entries. Opened, appended and closed for
// every entry, so every entry is complete on disk when the call returns.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/local_time.h"

namespace qvt {

// Local calendar time (platform's local_now); tests inject a fixed one.
using LocalClock = std::function<std::tm()>;

// The conventions of the system the file is written on.
struct FileConventions {
    char path_separator;           // '\\' on Windows, '/' elsewhere
    std::string_view line_ending;  // "\r\n" on Windows, "\n" elsewhere
};
FileConventions native_file_conventions();

std::string log_file_name(const std::tm& time);  // "tarvemo_qvt_%Y%m%d_%H%M%S.log"

// Writes every line break of `text` ("\n", or "\r\n" taken as one) as `line_ending`.
std::string with_line_endings(std::string_view text, std::string_view line_ending);

// A log file that cannot be created or appended to; what() names the file and gives
// the system's reason.
class LogError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class LogFile {
  public:
    explicit LogFile(LocalClock clock = local_now,
                     FileConventions conventions = native_file_conventions());

    // Creates "logs" under the working directory when nothing of that name exists,
    // sets path() and writes the three header lines. A file of the same name (two runs
    // in one second) is appended to, never truncated. Throws LogError.
    void create(std::string_view system, std::string_view release);

    // Appends "[timestamp] message" and a line break; line breaks inside the message are
    // written as the system's line ending. Does nothing while path() is empty.
    // Throws LogError; the file is closed in every case.
    void write_entry(std::string_view message);

    const std::string& path() const { return path_; }

  private:
    // Opens path() for appending (creating a missing file), writes `text`, closes it.
    // `failure` begins the LogError's text ("... {path}: {reason}").
    void append(std::string_view text, std::string_view failure);

    LocalClock clock_;
    FileConventions conventions_;
    std::string path_;
};

}  // namespace qvt
