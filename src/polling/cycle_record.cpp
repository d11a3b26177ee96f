/*
 * Judges what one request cycle read and words the result. check_reply turns the raw bytes into an
 * outcome, a detail text and, where a whole frame is accepted, its decoding. window_messages later
 * rebuilds the displayed lines from the finished record alone, so it relies on the outcome, frame
 * and reply set before it. The small text helpers serve both the details here and other callers.
 */
#include "polling/cycle_record.h"

#include <algorithm>
#include <cstdio>
#include <type_traits>
#include <variant>

#include "session/raw_line.h"
#include "session/request_cycle.h"

namespace qvt::poll {

// The switch has no default, so a compiler that checks enum switches can point out an enumerator
// left without a word. The "?" is reached only by a value outside the cases.
std::string_view outcome_word(Outcome outcome) {
    switch (outcome) {
        case Outcome::ok:
            return "ok";
        case Outcome::no_reply:
            return "no_reply";
        case Outcome::short_reply:
            return "short_reply";
        case Outcome::bad_checksum:
            return "bad_checksum";
        case Outcome::garbled:
            return "garbled";
        case Outcome::repeated_reply:
            return "repeated_reply";
        case Outcome::early_reply:
            return "early_reply";
        case Outcome::other_service:
            return "other_service";
        case Outcome::other_device:
            return "other_device";
        case Outcome::other_pc:
            return "other_pc";
        case Outcome::port_not_open:
            return "port_not_open";
        case Outcome::port_error:
            return "port_error";
        case Outcome::read_error:
            return "read_error";
        case Outcome::send_error:
            return "send_error";
        case Outcome::disconnected:
            return "disconnected";
    }
    return "?";
}

std::string pair_text(std::uint8_t first, std::uint8_t second) {
    // std::to_string takes the byte as an integer, so 65 is written "65" and not as the letter A.
    return std::to_string(first) + ":" + std::to_string(second);
}

std::string bytes_text(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " byte" : " bytes");
}

namespace {

std::string hex_byte(std::uint8_t b) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", b);
    return buf;
}

}  // namespace

void check_reply(CycleRecord& r, ChecksumRule rule) {
    // Everything derived is cleared first: several paths below return early, and a record checked
    // a second time must not keep a frame or detail from the first.
    r.echo = false;
    r.reply_bytes.clear();
    r.frame.reset();
    r.stray_bytes = 0;
    r.reply = {};
    r.detail.clear();
    switch (r.read.kind) {
        case ReadOutcome::Kind::received:
            break;
        case ReadOutcome::Kind::nothing_received:
            r.outcome = Outcome::no_reply;
            r.detail = "nothing arrived within the " + std::to_string(r.window.count()) +
                       " ms reply window";
            return;
        case ReadOutcome::Kind::port_not_open:
            r.outcome = Outcome::port_not_open;
            return;
        case ReadOutcome::Kind::port_error:
            r.outcome = Outcome::port_error;
            return;
        case ReadOutcome::Kind::other_failure:
            r.outcome = Outcome::read_error;
            return;
    }
    const Frame& q = r.request;
    // The offsets in the match count from the start of read.bytes, echo included; frame_bytes and
    // decode_frame use them unchanged on that same buffer.
    const ReplyMatch m = match_reply(q, r.read.bytes, rule);
    r.echo = m.echo > 0;
    const auto bytes = std::span<const std::uint8_t>(r.read.bytes).subspan(m.echo);
    r.reply_bytes.assign(bytes.begin(), bytes.end());
    r.stray_bytes = m.stray;
    const auto frame_bytes = [&](const FrameSpan& f) {
        return std::span<const std::uint8_t>(r.read.bytes).subspan(f.offset, f.length);
    };
    const auto take_frame = [&] {
        FrameSpan f = *m.frame;
        // Decoding comes before the shift, since it needs the offset in read.bytes. The stored
        // frame counts from reply_bytes: with an echo of 6 bytes, a frame at offset 8 is kept as
        // offset 2.
        r.reply = decode_frame(r.read.bytes, f);
        f.offset -= m.echo;
        r.frame = f;
    };
    const std::string service = std::to_string(r.service);
    switch (m.kind) {
        case ReplyMatch::Kind::none:
            r.outcome = Outcome::no_reply;
            r.detail = "only the echo of the request came back";
            return;
        case ReplyMatch::Kind::answer:
            take_frame();
            r.outcome = Outcome::ok;
            return;
        case ReplyMatch::Kind::repeated:
            r.outcome = Outcome::repeated_reply;
            r.detail = std::to_string(m.answers.size()) +
                       " whole replies answer this one request: a copy among them, and no "
                       "telling which is the answer";
            return;
        case ReplyMatch::Kind::bad_checksum: {
            // The last byte of the frame is the checksum received; the sum is worked out over all
            // bytes before it, so the detail shows both values side by side.
            const auto f = frame_bytes(*m.frame);
            r.outcome = Outcome::bad_checksum;
            r.detail = "a reply of service " + service + " whose checksum does not hold (" +
                       hex_byte(f.back()) + ", the sum of the bytes before it " +
                       hex_byte(calculate_checksum(f.first(f.size() - 1))) +
                       "): a damaged reply, or several meters answering at once";
            return;
        }
        case ReplyMatch::Kind::short_frame: {
            const auto lengths = reply_payload_lengths(r.service);
            // A frame is 5 header bytes, the payload and 1 checksum byte: a first listed payload
            // length of 4 gives 5 + 4 + 1 = 10.
            const std::size_t whole = 5 + lengths.front() + 1;
            r.outcome = Outcome::short_reply;
            const auto got = frame_bytes(*m.frame);
            r.detail = bytes_text(got.size()) + " of a reply of service " + service +
                       ", which takes " + std::to_string(whole) + " or more";
            // More than 5 bytes means something follows the header, so the last byte can be tried
            // as a checksum. This test goes first because the length test below would also accept
            // such a frame when its size happens to fit.
            if (got.size() > 5 && calculate_checksum(got.first(got.size() - 1)) == got.back()) {
                r.detail += ": a frame whose checksum holds, a payload byte short";
            } else if (rule == ChecksumRule::required &&
                       std::find(lengths.begin(), lengths.end(), got.size() - 5) != lengths.end()) {
                // With a payload length of 4, a reply of 9 bytes lands here: 9 - 5 = 4, so the
                // payload is complete and only the checksum is absent.
                r.detail +=
                    ": the payload came without a checksum byte (a meter that sends none "
                    "is polled with --checksum optional)";
            }
            return;
        }
        // These three hold a whole frame, which is decoded after the switch so that the detail can
        // name the service or pair it carries.
        case ReplyMatch::Kind::other_service:
        case ReplyMatch::Kind::other_pc:
        case ReplyMatch::Kind::other_device:
            break;
        case ReplyMatch::Kind::garbled:
            r.outcome = Outcome::garbled;
            // The count leaves out the echo, as bytes begins after it.
            r.detail = bytes_text(bytes.size()) +
                       " that hold no whole reply frame: noise on the line, several meters "
                       "answering at once, or a reply cut off by the window's end";
            return;
    }
    // The header read next exists only once take_frame has decoded the frame, because r.reply was
    // emptied at the top.
    take_frame();
    const ReplyHeader& h = *r.reply.header;
    if (m.kind == ReplyMatch::Kind::other_service) {
        r.outcome = Outcome::other_service;
        r.detail = "a reply of service " + std::to_string(h.service_num) +
                   " to a request of service " + service;
    } else if (m.kind == ReplyMatch::Kind::other_pc) {
        r.outcome = Outcome::other_pc;
        // The request carries the device pair in bytes 0-1 and the PC pair in bytes 2-3, the
        // reverse of a reply, hence q[2] and q[3] for the PC.
        r.detail = "a reply to the PC " + pair_text(h.spc, h.apc) +
                   " (SPC:APC); the request came from " + pair_text(q[2], q[3]);
    } else {
        r.outcome = Outcome::other_device;
        r.detail = "a reply from the device " + pair_text(h.sku, h.adr) +
                   " (Sku:Adr); the request went to " + pair_text(q[0], q[1]);
    }
}

std::vector<TimedMessage> window_messages(const CycleRecord& r) {
    std::vector<TimedMessage> out;
    // Handled before the test of written: nothing was sent in such a cycle, so it would otherwise
    // be shown as a failed write.
    if (r.outcome == Outcome::disconnected) {
        ReadOutcome closed;
        closed.kind = ReadOutcome::Kind::port_not_open;
        out.push_back({r.sent_at, request_header_message(r.service)});
        out.push_back({r.sent_at, outcome_message(closed)});
        return out;
    }
    // A request never built (its port could not be opened) has no raw line.
    if (r.request.empty()) {
        out.push_back({r.sent_at, request_header_message(r.service)});
    } else {
        // Both callbacks append to the same list, so header and raw line keep the order in which
        // show_request issues them, each stamped with the send time.
        show_request(
            r.service, r.request,
            [&](std::string_view prefix, std::span<const std::uint8_t> bytes) {
                out.push_back({r.sent_at, format_raw_line(prefix, bytes)});
            },
            [&](const std::string& line) {
                out.push_back({r.sent_at, line});
            });
    }
    // Without a write there was no reply window, so r.read still holds its initial state and must
    // not be shown.
    if (!r.written) {
        out.push_back({r.sent_at, send_failure_message(r.send_error)});
        return out;
    }
    const RawSink raw = [&](std::string_view prefix, std::span<const std::uint8_t> bytes) {
        out.push_back({r.read_at, format_raw_line(prefix, bytes)});
    };
    const LineSink line = [&](const std::string& text) { out.push_back({r.read_at, text}); };
    if (r.read.kind != ReadOutcome::Kind::received) {
        // Nothing was received on this path, so an empty decoding is passed.
        show_read_outcome(r.read, DecodedReply{}, raw, line);
    } else {
        // Everything that came is shown raw; decoded lines come only from a whole frame.
        raw(received_prefix, r.read.bytes);
        // MeterLine::check_timing resets the frame of a reply that came too early, so that reply
        // is shown raw only.
        if (r.frame) issue_reply_lines(r.reply, line);
    }
    return out;
}

}  // namespace qvt::poll
