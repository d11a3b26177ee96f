// One request cycle of a polling run: what was sent, what came back, and what that amounts to
// (the outcome and why); and the lines the window would show for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/decode.h"
#include "protocol/reply_frame.h"
#include "protocol/request.h"
#include "session/request_cycle.h"

namespace qvt::poll {

using SystemTime = std::chrono::system_clock::time_point;

enum class Outcome {
    ok,              // one whole frame, checksum right, answering the request
    no_reply,        // nothing arrived within the reply window
    short_reply,     // the expected header, then too few bytes for the frame
    bad_checksum,    // the expected header and a frame's length, the checksum wrong
    garbled,         // bytes that hold no whole frame: noise, colliding replies
    repeated_reply,  // two whole frames both answering the request: a copy among them
    early_reply,     // a frame complete before the request could have been answered
    other_service,   // a whole frame of another service than the one requested
    other_device,    // a whole frame from another device (Sku, Adr) than the one asked
    other_pc,        // a whole frame addressed to another PC (SPC, APC) than the request's
    port_not_open,
    port_error,    // the port failed while writing or reading (the system's text in error)
    read_error,    // any other failure of the read
    send_error,    // any other failure of the write
    disconnected,  // the port is away (--reconnect): nothing was sent
};

std::string_view outcome_word(Outcome outcome);

struct CycleRecord {
    std::uint8_t service = 0;
    SystemTime sent_at;  // the write returned (the cycle's time)
    SystemTime read_at;  // the reply window ended
    Frame request;       // empty when nothing was sent
    bool written = false;
    std::string send_error;  // why the write failed, when it did
    ReadOutcome read;        // what the reply window found (when written), as it came
    // read.bytes began with a copy of the request (a two-wire RS-485 adapter hears itself),
    // which is not part of the reply.
    bool echo = false;
    std::vector<std::uint8_t> reply_bytes;  // read.bytes less the echo
    // Where the whole frame stands in reply_bytes (ok and other_*); the bytes beside it.
    std::optional<FrameSpan> frame;
    std::size_t stray_bytes = 0;
    DecodedReply reply;  // the decoding of the frame alone (ok and other_*), else nothing
    std::chrono::milliseconds window = reply_window;  // the reply window the cycle gave the meter
    Outcome outcome = Outcome::ok;
    std::string detail;  // why a reply that came is not the answer to the request
    std::string port;    // the device's port, and its pair "SKU:ADR" (empty in a bare cycle)
    std::string device;
};

// Sets echo, reply_bytes, frame, stray_bytes, reply, outcome and detail of a written cycle
// from its request and what it read. A reply is ok only as one whole frame that answers the
// request: the same service, the request's PC pair (SPC, APC) at positions 0-1 and its
// device pair (Sku, Adr) at 2-3 (service 0 sent to 0/0 asks whichever device is there, so any
// device pair answers it), the service's payload and, unless the rule lets a meter leave it
// out, the checksum. Values come from that frame alone.
void check_reply(CycleRecord& record, ChecksumRule rule = ChecksumRule::required);

// "1 byte", "3 bytes".
std::string bytes_text(std::size_t n);

// "1:6", as pairs are written everywhere.
std::string pair_text(std::uint8_t first, std::uint8_t second);

// Each message the window would show for this cycle, with the time it would show it: the
// request's header and raw line, then the outcome (raw reply line and decoded lines, or one
// message). A disconnected cycle gives its header and "Порт не открыт".
struct TimedMessage {
    SystemTime time;
    std::string text;  // may hold line breaks (the header begins with one)
};
std::vector<TimedMessage> window_messages(const CycleRecord& record);

}  // namespace qvt::poll
