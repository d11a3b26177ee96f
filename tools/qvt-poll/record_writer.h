// Where the records go: standard output or a file made anew. Each record is handed to the
// system in one write, so a run that is killed leaves no torn record behind.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace qvt::poll {

class OutputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class RecordWriter {
  public:
    // Empty path: standard output. Throws OutputError when the file cannot be made.
    explicit RecordWriter(const std::string& path);
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // Writes the whole text, unbuffered. Throws OutputError with the system's reason.
    void write(std::string_view text);

  private:
    std::string name_;
    int fd_ = -1;
    bool owned_ = false;
};

// Writes a whole file at once (the chart). Throws OutputError.
void write_whole_file(const std::string& path, std::string_view text);

}  // namespace qvt::poll
