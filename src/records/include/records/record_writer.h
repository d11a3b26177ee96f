// Where the records go: standard output or a file made anew. Each record is handed to the
// system in one write; a write that fails or is cut short is taken back to the end of the
// last complete record (in a file), so the output never ends in a torn record.
#pragma once

#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

namespace qvt::poll {

class OutputError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class RecordWriter {
  public:
    // Empty path: standard output. Throws OutputError when the file cannot be made, also
    // when `stop` is requested while the opening waits (a FIFO with no reader: the caller
    // interrupts the wait with a signal).
    explicit RecordWriter(const std::string& path, std::stop_token stop = {});
    ~RecordWriter();
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

    // Writes the whole text, unbuffered. Throws OutputError with the system's reason; what
    // was written of the text is then removed again where the output is a file. A write
    // that is blocked (a pipe nobody reads) gives up when `give_up` is requested (where the
    // system lets a wait for a pipe be watched: not on Windows).
    void write(std::string_view text, std::stop_token give_up = {});

    const std::string& name() const { return name_; }

  private:
    std::string name_;
    int fd_ = -1;
    bool owned_ = false;
    long long complete_ = 0;  // bytes of complete records in the file
};

// The chart's file: checked at start (its folder takes a new file), written at the end to a
// temporary file beside the target and renamed into place, so a failure leaves the earlier
// file as it was and no broken chart. Throws OutputError with the system's reason.
void check_whole_file(const std::string& path);
void write_whole_file(const std::string& path, std::string_view text);

}  // namespace qvt::poll
