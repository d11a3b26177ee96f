/*
 * Turns the kind of a serial failure, and for some kinds a number, into the message that what()
 * returns, and keeps both in the exception beside that text.
 */
#include "serial_link/serial_port.h"

namespace qvt {

namespace {

std::string failure_text(SerialFailure::Kind kind, long value) {
    using Kind = SerialFailure::Kind;
    switch (kind) {
        case Kind::zero_in_name:
            return "the port name holds a zero byte";
        case Kind::name_not_utf8:
            return "the port name is not UTF-8";
        case Kind::baud_rate:
            // The rejected setting goes into the text: a rate of 12345 gives "unsupported baud
            // rate: 12345". Kinds whose text has no number ignore value.
            return "unsupported baud rate: " + std::to_string(value);
        case Kind::data_bits:
            return "unsupported number of data bits: " + std::to_string(value);
        case Kind::stop_bits:
            return "unsupported number of stop bits: " + std::to_string(value);
        case Kind::dsrdtr:
            return "DSR/DTR flow control is not supported";
        case Kind::settings_not_taken:
            return "the port did not take the line settings";
        case Kind::closed:
            return "the port is closed";
        case Kind::write_stalled:
            return "the port does not take data: the write timed out";
        case Kind::not_responding:
            return "the port does not respond: its driver does not end the operation";
    }
    // Reached by a kind that has no case above, which still gets a general text.
    return "the serial port failed";
}

}  // namespace

// The base class is initialized before kind_ and value_, so the text is built from the parameters,
// not the members.
SerialFailure::SerialFailure(Kind kind, long value)
    : std::runtime_error(failure_text(kind, value)), kind_(kind), value_(value) {}

}  // namespace qvt
