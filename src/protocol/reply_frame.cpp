#include "protocol/reply_frame.h"

#include <algorithm>
#include <array>

#include "protocol/request.h"

namespace qvt {

namespace {

constexpr std::array<std::size_t, 2> kService0{0, 1};    // the device pair alone, or one byte more
constexpr std::array<std::size_t, 1> kService1{7};       // a byte, then six of the version
constexpr std::array<std::size_t, 1> kService2{0};       // the confirmation is the header
constexpr std::array<std::size_t, 1> kService11{16};     // four 4-byte counts
constexpr std::array<std::size_t, 2> kService99{4, 5};   // temperature, 2- or 3-byte density
constexpr std::array<std::size_t, 1> kService100{5};     // the 4-byte flow, the direction
constexpr std::array<std::size_t, 1> kService101{12};    // two 6-byte volumes
constexpr std::array<std::size_t, 2> kService252{1, 2};  // CW2, in some meters one byte more

constexpr std::size_t kHeader = 5;

// What the request expects of a reply's header: the pairs change places between the two
// directions.
struct Expected {
    ReplyHeader header;
    bool any_device = false;  // service 0 sent to 0/0
};

Expected expected_of(std::span<const std::uint8_t> q) {
    Expected e;
    e.header = {q[2], q[3], q[0], q[1], q[4]};
    e.any_device = q[4] == 0 && q[0] == 0 && q[1] == 0;
    return e;
}

bool answering_header(const Expected& e, std::span<const std::uint8_t> b, std::size_t i) {
    const ReplyHeader& h = e.header;
    return i + kHeader <= b.size() && b[i] == h.spc && b[i + 1] == h.apc &&
           b[i + 4] == h.service_num && (e.any_device || (b[i + 2] == h.sku && b[i + 3] == h.adr));
}

// The whole checksummed frame that starts at `i`, if one does. Of two lengths whose checksum
// holds, the one that ends where the bytes end wins, then the longer.
std::optional<FrameSpan> checksummed_frame_at(std::span<const std::uint8_t> b, std::size_t i) {
    if (i + kHeader > b.size()) return std::nullopt;
    std::optional<FrameSpan> best;
    for (std::size_t payload : reply_payload_lengths(b[i + 4])) {
        const std::size_t total = kHeader + payload + 1;
        if (i + total > b.size()) continue;
        if (calculate_checksum(b.subspan(i, total - 1)) != b[i + total - 1]) continue;
        const FrameSpan f{i, total, true};
        if (!best || i + total == b.size() || (best->offset + best->length != b.size())) {
            best = f;
        }
    }
    return best;
}

// Under ChecksumRule::optional: the payload alone after an answering header. The length
// that ends where the bytes end wins, then the longest that fits. Bytes whose last one is the
// checksum of those before it are a checksummed frame a byte short, not a payload.
std::optional<FrameSpan> bare_frame_at(std::span<const std::uint8_t> b, std::size_t i) {
    std::optional<FrameSpan> best;
    for (std::size_t payload : reply_payload_lengths(b[i + 4])) {
        const std::size_t total = kHeader + payload;
        if (i + total > b.size()) continue;
        if (calculate_checksum(b.subspan(i, total - 1)) == b[i + total - 1]) continue;
        const FrameSpan f{i, total, false};
        if (!best || i + total == b.size() || (best->offset + best->length != b.size())) {
            best = f;
        }
    }
    return best;
}

// Answering frames, left to right, none overlapping another.
std::vector<FrameSpan> answering_frames(const Expected& e, std::span<const std::uint8_t> b,
                                        ChecksumRule rule) {
    std::vector<FrameSpan> found;
    for (std::size_t i = 0; i + kHeader <= b.size();) {
        if (answering_header(e, b, i)) {
            auto f = checksummed_frame_at(b, i);
            if (!f && rule == ChecksumRule::optional) f = bare_frame_at(b, i);
            if (f) {
                found.push_back(*f);
                i += f->length;
                continue;
            }
        }
        ++i;
    }
    return found;
}

// The shortest whole frame with its checksum. (Under ChecksumRule::optional, bytes enough for
// a payload alone were a frame already, unless they end in their own checksum: then they
// are a checksummed frame a byte short.)
std::size_t shortest_frame(std::uint8_t service) {
    const auto lengths = reply_payload_lengths(service);
    return kHeader + *std::min_element(lengths.begin(), lengths.end()) + 1;
}

std::size_t longest_frame(std::uint8_t service) {
    const auto lengths = reply_payload_lengths(service);
    return kHeader + *std::max_element(lengths.begin(), lengths.end()) + 1;
}

bool is_echo(std::span<const std::uint8_t> q, std::span<const std::uint8_t> b) {
    return b.size() >= q.size() && std::equal(q.begin(), q.end(), b.begin());
}

}  // namespace

std::span<const std::size_t> reply_payload_lengths(std::uint8_t service) {
    switch (service) {
        case 0:
            return kService0;
        case 1:
            return kService1;
        case 2:
            return kService2;
        case 11:
            return kService11;
        case 99:
            return kService99;
        case 100:
            return kService100;
        case 101:
            return kService101;
        case 252:
            return kService252;
        default:
            return {};
    }
}

DecodedReply decode_frame(std::span<const std::uint8_t> bytes, const FrameSpan& frame) {
    // The header and payload, then one byte that no decoder reads: the decoders of services
    // 0 and 252 want a position after the payload present, and a 2-byte density read with a
    // zero high byte is the same number.
    const auto whole = bytes.subspan(frame.offset, frame.length - (frame.checksum ? 1 : 0));
    std::vector<std::uint8_t> payload(whole.begin(), whole.end());
    payload.push_back(0);
    return decode_reply(payload);
}

ReplyMatch match_reply(std::span<const std::uint8_t> request, std::span<const std::uint8_t> bytes,
                       ChecksumRule rule) {
    ReplyMatch m;
    if (request.size() < kHeader + 1 || bytes.empty()) return m;
    const Expected e = expected_of(request);

    // The request's own copy in front is taken off only when what follows answers it: with
    // equal pairs (Sku = SPC, Adr = APC) service 2's whole reply is byte for byte its request.
    std::span<const std::uint8_t> b = bytes;
    std::vector<FrameSpan> answers = answering_frames(e, b, rule);
    if (is_echo(request, bytes)) {
        const auto rest = bytes.subspan(request.size());
        auto after = answering_frames(e, rest, rule);
        if (!after.empty()) {
            m.echo = request.size();
            b = rest;
            answers = std::move(after);
        } else if (rest.empty() && answers.empty()) {
            m.echo = request.size();
            return m;  // only the echo came back
        }
    }
    // Positions in `m` count from the start of what was read.
    const auto shift = [&](FrameSpan f) {
        f.offset += m.echo;
        return f;
    };
    const auto stray_outside = [&](std::size_t covered) { return b.size() - covered; };

    if (!answers.empty()) {
        m.kind = answers.size() == 1 ? ReplyMatch::Kind::answer : ReplyMatch::Kind::repeated;
        std::size_t covered = 0;
        for (const FrameSpan& f : answers) {
            m.answers.push_back(shift(f));
            covered += f.length;
        }
        m.frame = m.answers.front();
        m.stray = stray_outside(covered);
        return m;
    }

    // No whole answering frame: the expected header with too few bytes, or with a checksum
    // that does not hold.
    for (std::size_t i = 0; i + kHeader <= b.size(); ++i) {
        if (!answering_header(e, b, i)) continue;
        const std::size_t left = b.size() - i;
        if (left < shortest_frame(e.header.service_num)) {
            m.kind = ReplyMatch::Kind::short_frame;
            m.frame = shift(FrameSpan{i, left, false});
        } else {
            // A meter's header cannot be told from a collision's when any device may answer.
            m.kind = e.any_device ? ReplyMatch::Kind::garbled : ReplyMatch::Kind::bad_checksum;
            if (!e.any_device) {
                m.frame =
                    shift(FrameSpan{i, std::min(left, longest_frame(e.header.service_num)), false});
            }
        }
        m.stray = stray_outside(m.frame ? m.frame->length : 0);
        return m;
    }

    // A whole frame that answers something else: another service first, then another PC,
    // then another device, as the first of them in the bytes says.
    for (std::size_t i = 0; i + kHeader <= b.size(); ++i) {
        const auto f = checksummed_frame_at(b, i);
        if (!f) continue;
        if (b[i + 4] != e.header.service_num) {
            m.kind = ReplyMatch::Kind::other_service;
        } else if (b[i] != e.header.spc || b[i + 1] != e.header.apc) {
            m.kind = ReplyMatch::Kind::other_pc;
        } else {
            m.kind = ReplyMatch::Kind::other_device;
        }
        m.frame = shift(*f);
        m.stray = stray_outside(f->length);
        return m;
    }

    m.kind = ReplyMatch::Kind::garbled;
    m.stray = b.size();
    return m;
}

}  // namespace qvt
