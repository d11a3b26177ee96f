// A port that could not be opened: what failed and the system's reason, kept apart so that a
// record, a message and a document in another language each say it in their own words.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "serial_link/serial_port.h"

namespace qvt::poll {

// Why a port could not be opened, in parts, so that each reader words what failed in its own
// language around the system's own reason (whose texts are English whatever the locale).
struct OpenFailure {
    // What failed: the opening itself, or giving the port the meter's line settings.
    PortStep step = PortStep::open;
    // A failure of the serial facility's own (not the system's), with its value.
    std::optional<SerialFailure::Kind> facility;
    long facility_value = 0;
    // The system's code and its own words for it (empty when the system gave none).
    std::error_code code;
    std::string system_text;
};

// What `failure`, thrown by SerialPort::open (or by a link's opening), says of the port.
OpenFailure open_failure_of(const std::exception& failure);

// Why a port could not be opened, after "cannot open PORT: ": the system's reason, and
// what failed when it was not the opening itself ("the port did not take the line settings
// (4800 baud, 8N1): Input/output error").
std::string open_failure_reason(const OpenFailure& failure);
std::string open_failure_reason(const std::exception& failure);

// "cannot open PORT: REASON", as the records and the messages say it.
std::string open_failure_text(std::string_view port, const OpenFailure& failure);

}  // namespace qvt::poll
