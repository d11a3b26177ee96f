// Finding the meter's answer in what a read returned. A reply counts only as a whole frame:
// the header the request expects (SPC, APC, Sku, Adr, service), the service's payload, then
// one checksum byte, the additive checksum of every byte before it, as requests have. Bytes
// around the frame (noise, the tail of an earlier reply) are counted, never read as values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "protocol/decode.h"

namespace qvt {

// Whether a frame must end in its checksum. A meter that sends the payload alone is polled
// with `optional`: a frame without the checksum byte then counts too, and says so.
enum class ChecksumRule { required, optional };

// The payload lengths (bytes between the header and the checksum) that a meter's reply of
// `service` may have; empty for a service the meter does not offer. Services 0 and 252 carry
// one byte more in some meters, and service 99's density is two or three bytes: the length
// whose checksum holds decides.
std::span<const std::size_t> reply_payload_lengths(std::uint8_t service);

// A frame located in the bytes read: [offset, offset + length), checksum included when it
// has one.
struct FrameSpan {
    std::size_t offset = 0;
    std::size_t length = 0;
    bool checksum = true;  // false only under ChecksumRule::optional
};

// What the bytes read hold for one request.
struct ReplyMatch {
    enum class Kind {
        none,           // nothing came (or only the request's own echo)
        answer,         // exactly one whole frame answers the request
        repeated,       // two or more whole frames each answer the request
        bad_checksum,   // the expected header and a whole frame's length, the checksum wrong
        short_frame,    // the expected header, then too few bytes for the frame
        other_service,  // a whole frame of another service (and none answering)
        other_pc,       // a whole frame of the service, addressed to another PC
        other_device,   // a whole frame of the service, from another device
        garbled,        // bytes that hold no whole frame: noise, colliding replies
    };
    Kind kind = Kind::none;
    // The request's copy in front (a two-wire RS-485 adapter hears itself): its bytes are
    // neither the reply nor stray.
    std::size_t echo = 0;
    // The answer, the first answering frame of a repeat, or the other frame; for
    // bad_checksum and short_frame, where the expected header stands (length up to the end
    // of what it could hold).
    std::optional<FrameSpan> frame;
    std::vector<FrameSpan> answers;  // every answering frame (repeated: two or more)
    // Bytes that belong neither to the echo nor to `frame`.
    std::size_t stray = 0;
};

// The values of a whole frame, from its payload alone: service 99's density is as wide as
// the frame's payload says (never the checksum taken for a density byte).
DecodedReply decode_frame(std::span<const std::uint8_t> bytes, const FrameSpan& frame);

// Matches the bytes read after `request` (a request frame as built for the meter) against it.
// Service 0 sent to 0/0 asks whichever meter is there, so any device pair answers it; its
// header then vouches only for the PC pair and the service, and a frame of it whose checksum
// fails is garbled (several meters answering at once give exactly that).
ReplyMatch match_reply(std::span<const std::uint8_t> request, std::span<const std::uint8_t> bytes,
                       ChecksumRule rule = ChecksumRule::required);

}  // namespace qvt
