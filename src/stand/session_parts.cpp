/*
 * Holds the steps that start and end a session: choosing how a port is opened, opening it with the
 * reason told on failure, deriving the cycle timing, and running the records' output. Failures to
 * open come back as null pointers after the operator has been told. Once the output is open, a
 * write failure arrives through a callback that requests the session's stop, and finish reports
 * the final result.
 */
#include "session_parts.h"

#include "records/record_writer.h"
#include "session/connection_texts.h"
#include "session/line_settings.h"

namespace qvt::poll::detail {

PortOpener port_opener(const PortOpener& open, OsKind kind) {
    if (open) return open;
    // kind is captured by value, so the returned opener stays usable after this call.
    return [kind](const std::string& name) {
        return serial_poll_link(SerialPort::open(meter_line_settings(kind, name)));
    };
}

std::unique_ptr<PollLink> open_at_start(const std::string& name, const PortOpener& open,
                                        OsKind kind, OperatorLine& to_operator,
                                        std::optional<OpenFailure>* why) {
    try {
        return open(name);
    } catch (const std::exception& e) {
        // Every std::exception from the opener ends here as a null result; `why` is written only
        // on this path.
        const OpenFailure failure = open_failure_of(e);
        to_operator.message(open_failure_text(name, failure));
        if (kind == OsKind::Linux && failure.code == std::errc::permission_denied) {
            to_operator.message(
                "serial ports belong to the group 'dialout': join it with"
                " 'sudo usermod -aG dialout \"$USER\"', then log out and in again");
        }
        if (why) *why = failure;
    }
    return nullptr;
}

CycleTiming cycle_timing(const LineUse& line, OsKind kind, const std::string& port) {
    CycleTiming timing;
    timing.reply_window = line.reply_window;
    timing.checksum = line.checksum;
    // The speed is read from the same settings the default opener uses, so timing and port agree.
    timing.baud_rate = meter_line_settings(kind, port).baud_rate;
    return timing;
}

std::unique_ptr<SessionOutput> SessionOutput::open(const RecordOutput& records,
                                                   const std::string& header, SessionStop& stop,
                                                   OperatorLine& to_operator) {
    // The constructor is private, so make_unique can't reach it.
    std::unique_ptr<SessionOutput> output(new SessionOutput(stop, to_operator));
    try {
        auto writer = std::make_unique<RecordWriter>(records.path, stop.token());
        // Written straight to the writer before the queue takes it over, so the header precedes
        // every record.
        if (records.format == Format::csv) writer->write(header, stop.token());
        // Refers to the object, not to the local pointer: returning the unique_ptr leaves the
        // object where it is, so the callback's reference stays valid.
        SessionOutput& self = *output;
        output->writer_ =
            std::make_unique<QueuedWriter>(std::move(writer), [&self](const std::string& failure) {
                // Nobody is left to read the records: the session ends as a stop would end it.
                self.failure_said_ = true;
                self.to_operator_.message(failure);
                self.stop_.request();
            });
    } catch (const OutputError& e) {
        to_operator.message(e.what());
        return nullptr;
    }
    return output;
}

bool SessionOutput::finish() {
    const std::string failure = writer_->finish(stop_.token(), std::chrono::seconds(1));
    // A failure the callback has already told isn't repeated, but the result is still false.
    if (!failure.empty() && !failure_said_) to_operator_.message(failure);
    return failure.empty();
}

}  // namespace qvt::poll::detail
