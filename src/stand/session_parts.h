// What a stand's run and a scan share: the operator one call at a time, the session's own
// stop, the ports opened at the start, and the records' output.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/os_identity.h"
#include "polling/open_failure.h"
#include "polling/poller.h"
#include "records/queued_writer.h"
#include "serial_link/serial_port.h"
#include "stand/stand_session.h"

namespace qvt::poll::detail {

// The operator, called by one thread at a time.
class OperatorLine {
  public:
    explicit OperatorLine(StandOperator& to) : to_(to) {}

    template <typename Call>
    void call(Call call) {
        std::lock_guard lock(mutex_);
        call(to_);
    }
    void message(const std::string& text) {
        call([&](StandOperator& to) { to.message(text); });
    }

  private:
    StandOperator& to_;
    std::mutex mutex_;
};

// The session's stop: the caller's, or an output that nobody reads any more.
class SessionStop {
  public:
    explicit SessionStop(std::stop_token caller) : follow_(std::move(caller), Request{&source_}) {}
    std::stop_token token() const { return source_.get_token(); }
    void request() { source_.request_stop(); }

  private:
    struct Request {
        std::stop_source* source;
        void operator()() const { source->request_stop(); }
    };
    std::stop_source source_;
    std::stop_callback<Request> follow_;
};

// `open`, or the serial port with the meter's line settings for a system of `kind`.
PortOpener port_opener(const PortOpener& open, OsKind kind);

// The port opened, or nothing when it cannot be: then the operator is told why ("cannot open
// PORT: REASON", on Linux with the way to the permission when the system refused access), and
// `why` holds it when asked for.
std::unique_ptr<PollLink> open_at_start(const std::string& name, const PortOpener& open,
                                        OsKind kind, OperatorLine& to_operator,
                                        std::optional<OpenFailure>* why = nullptr);

// The reply window and checksum rule asked for, at the meter's line speed.
CycleTiming cycle_timing(const LineUse& line, OsKind kind, const std::string& port);

// The records' output: a thread of its own writes them, so a reader that stops reading
// holds up neither the polling nor the stop; a failure is said once and stops the session.
class SessionOutput {
  public:
    // The output with `header` written first for csv; nothing when it cannot be used (said).
    static std::unique_ptr<SessionOutput> open(const RecordOutput& records,
                                               const std::string& header, SessionStop& stop,
                                               OperatorLine& to_operator);

    void write(std::string record) { writer_->write(std::move(record)); }
    // Waits for the records still queued, a second at most once the session is stopping;
    // false when the output failed.
    bool finish();

  private:
    SessionOutput(SessionStop& stop, OperatorLine& to_operator)
        : stop_(stop), to_operator_(to_operator) {}

    SessionStop& stop_;
    OperatorLine& to_operator_;
    std::atomic<bool> failure_said_{false};
    std::unique_ptr<QueuedWriter> writer_;
};

}  // namespace qvt::poll::detail
