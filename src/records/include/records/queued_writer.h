// Records handed over without waiting: a thread of its own writes them, in order, through a
// RecordWriter, so a reader that stops reading never holds up the polling or its stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "records/record_writer.h"

namespace qvt::poll {

class QueuedWriter {
  public:
    // `on_failure` is called once, from the writer's thread, with the first failure
    // ("cannot write NAME: REASON"); nothing more is written after it. More than `limit`
    // bytes waiting is such a failure too: the output does not keep up.
    QueuedWriter(std::unique_ptr<RecordWriter> writer,
                 std::function<void(const std::string&)> on_failure,
                 std::size_t limit = std::size_t{64} << 20);
    // Finishes as finish() does with no stop.
    ~QueuedWriter();
    QueuedWriter(const QueuedWriter&) = delete;
    QueuedWriter& operator=(const QueuedWriter&) = delete;

    // Queues one whole record; never waits. False once the output has failed.
    bool write(std::string text);

    // Waits until every queued record is written; once `stop` is requested, `grace` longer
    // at most. A write still blocked then is given up: the thread is left to end on its own,
    // the output keeps its whole records only, and the failure says so. Returns the first
    // failure ("" when everything was written). Called once; write() does nothing after it.
    std::string finish(std::stop_token stop = {},
                       std::chrono::milliseconds grace = std::chrono::seconds(1));

    // What the owner and the writer's thread share.
    struct State;

  private:
    std::shared_ptr<State> state_;
    bool finished_ = false;
};

}  // namespace qvt::poll
