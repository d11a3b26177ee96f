#include "protocol/reply_frame.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hex.h"

namespace qvt {
namespace {

using test::frames_hex;
using Kind = ReplyMatch::Kind;

// Requests from the PC 1:2 to the meter 3:4 (and service 0 to 0:0).
std::vector<std::uint8_t> request(std::uint8_t service) {
    if (service == 0) return frames_hex("00 00 01 02 00 cs");
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", service);
    return frames_hex(std::string("03 04 01 02 ") + hex + " cs");
}

std::string kind_name(Kind k) {
    switch (k) {
        case Kind::none:
            return "none";
        case Kind::answer:
            return "answer";
        case Kind::repeated:
            return "repeated";
        case Kind::bad_checksum:
            return "bad_checksum";
        case Kind::short_frame:
            return "short_frame";
        case Kind::other_service:
            return "other_service";
        case Kind::other_pc:
            return "other_pc";
        case Kind::other_device:
            return "other_device";
        case Kind::garbled:
            return "garbled";
    }
    return "?";
}

TEST(ReplyFrame, WhatTheBytesHold) {
    struct Row {
        std::uint8_t service;
        const char* bytes;
        Kind kind;
        std::size_t offset = 0;  // of the frame, when there is one
        std::size_t length = 0;
        std::size_t stray = 0;
        ChecksumRule rule = ChecksumRule::required;
    };
    const auto optional = ChecksumRule::optional;
    // Service numbers in hex below: 64 is 100, 65 is 101, 63 is 99, FC is 252, 0B is 11.
    const std::vector<Row> rows = {
        // Whole frames of every service, as meters send them.
        {100, "01 02 03 04 64 39 30 00 00 2B cs", Kind::answer, 0, 11},
        {101, "01 02 03 04 65 05 00 00 00 00 00 82 00 00 00 00 00 cs", Kind::answer, 0, 18},
        {11, "01 02 03 04 0B 10 0E 00 00 CD 5F 01 00 00 00 00 00 00 A3 02 00 cs", Kind::answer, 0,
         22},
        {1, "01 02 03 04 01 09 02 01 07 03 0E 00 cs", Kind::answer, 0, 13},
        {2, "01 02 03 04 02 cs", Kind::answer, 0, 6},
        {252, "01 02 03 04 FC 20 cs", Kind::answer, 0, 7},
        {252, "01 02 03 04 FC 20 11 cs", Kind::answer, 0, 8},
        {0, "01 02 07 09 00 cs", Kind::answer, 0, 6},
        {0, "01 02 07 09 00 00 cs", Kind::answer, 0, 7},
        // Service 99: the density's length is the one whose checksum holds.
        {99, "01 02 03 04 63 19 00 E6 03 cs", Kind::answer, 0, 10},
        {99, "01 02 03 04 63 19 00 E6 03 00 cs", Kind::answer, 0, 11},
        // Nothing, or bytes that hold no frame.
        {100, "", Kind::none},
        {100, "01 02 03", Kind::garbled, 0, 0, 3},
        {100, "FF 00 13 77 42 FF", Kind::garbled, 0, 0, 6},
        // Noise in front of a whole frame, or after it: the frame counts, the rest is stray.
        {100, "AA 55 01 | 01 02 03 04 64 39 30 00 00 2B cs", Kind::answer, 3, 11, 3},
        {100, "01 02 03 04 64 39 30 00 00 2B cs | 00 FF", Kind::answer, 0, 11, 2},
        // The checksum wrong, or missing, or a payload byte missing.
        {100, "01 02 03 04 64 39 30 00 00 2B 00", Kind::bad_checksum, 0, 11},
        {100, "01 02 03 04 64 39 30 00 00 2B", Kind::short_frame, 0, 10},
        {100, "01 02 03 04 64 39 30 00 2B cs", Kind::short_frame, 0, 10},
        {100, "01 02 03 04", Kind::garbled, 0, 0, 4},
        // A meter that sends no checksum is polled so; a frame with one still counts.
        {100, "01 02 03 04 64 39 30 00 00 2B", Kind::answer, 0, 10, 0, optional},
        {100, "01 02 03 04 64 39 30 00 00 2B cs", Kind::answer, 0, 11, 0, optional},
        {99, "01 02 03 04 63 19 00 E6 03 6F", Kind::answer, 0, 10, 0, optional},
        {100, "01 02 03 04 64 39 30 00", Kind::short_frame, 0, 8, 0, optional},
        // A checksummed frame a payload byte short is not taken for a payload without one.
        {100, "01 02 03 04 64 39 30 00 00 cs", Kind::short_frame, 0, 10, 0, optional},
        // Two whole frames that both answer: a copy, and no telling which is the answer.
        {100, "01 02 03 04 64 39 30 00 00 2B cs | 01 02 03 04 64 40 30 00 00 2B cs", Kind::repeated,
         0, 11},
        // Another service's, PC's or device's whole frame; the answer wins over them.
        {100, "01 02 03 04 65 05 00 00 00 00 00 82 00 00 00 00 00 cs", Kind::other_service, 0, 18},
        {100, "09 09 03 04 64 39 30 00 00 2B cs", Kind::other_pc, 0, 11},
        {100, "01 02 05 07 64 39 30 00 00 2B cs", Kind::other_device, 0, 11},
        {100, "01 02 05 07 64 39 30 00 00 2B cs | 01 02 03 04 64 39 30 00 00 2B cs", Kind::answer,
         11, 11, 11},
        // Another's frame without a valid checksum is no frame at all.
        {100, "01 02 05 07 64 39 30 00 00 2B 00", Kind::garbled, 0, 0, 11},
        // The request's own copy in front is neither reply nor stray.
        {100, "03 04 01 02 64 6E | 01 02 03 04 64 39 30 00 00 2B cs", Kind::answer, 6, 11},
        {100, "03 04 01 02 64 6E", Kind::none},
        {100, "03 04 01 02 64 6E | 01 02 05 07 64 39 30 00 00 2B cs", Kind::other_device, 6, 11, 6},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.service) + ": " + row.bytes);
        const auto m = match_reply(request(row.service), frames_hex(row.bytes), row.rule);
        EXPECT_EQ(kind_name(m.kind), kind_name(row.kind));
        if (row.length != 0) {
            ASSERT_TRUE(m.frame.has_value());
            EXPECT_EQ(m.frame->offset, row.offset);
            EXPECT_EQ(m.frame->length, row.length);
        }
        EXPECT_EQ(m.stray, row.stray);
    }
}

TEST(ReplyFrame, EchoAndAnswerThatLookAlike) {
    // With equal pairs (Sku = SPC, Adr = APC) service 2's reply is byte for byte the request.
    const auto q = frames_hex("01 01 01 01 02 cs");
    auto alone = match_reply(q, q);
    EXPECT_EQ(kind_name(alone.kind), "answer");
    EXPECT_EQ(alone.echo, 0u);
    auto both = match_reply(q, frames_hex("01 01 01 01 02 cs 01 01 01 01 02 cs"));
    EXPECT_EQ(kind_name(both.kind), "answer");
    EXPECT_EQ(both.echo, 6u);
    EXPECT_EQ(both.frame->offset, 6u);
    // Without a checksum requirement the payload alone is marked so.
    auto bare = match_reply(request(100), frames_hex("01 02 03 04 64 39 30 00 00 2B"),
                            ChecksumRule::optional);
    ASSERT_TRUE(bare.frame.has_value());
    EXPECT_FALSE(bare.frame->checksum);
    EXPECT_TRUE(match_reply(request(100), frames_hex("01 02 03 04 64 39 30 00 00 2B cs"),
                            ChecksumRule::optional)
                    .frame->checksum);
}

TEST(ReplyFrame, ServiceZeroAnsweredByTwoMetersAtOnce) {
    // The meters 1:1 and 1:2 answer the PC 1:1 together, their bytes ANDed on the line
    // (01 01 01 01 00 00 04 and 01 01 01 02 00 00 05): whatever the header says, the bytes are
    // no whole frame, and no meter 1:0 is named.
    const auto m = match_reply(frames_hex("00 00 01 01 00 cs"), frames_hex("01 01 01 00 00 00 04"));
    EXPECT_EQ(kind_name(m.kind), "garbled");
    EXPECT_FALSE(m.frame.has_value());
    EXPECT_EQ(m.stray, 7u);
}

TEST(ReplyFrame, EveryOfferedServiceHasItsLengths) {
    for (int s = 0; s < 256; ++s) {
        const bool offered =
            s == 0 || s == 1 || s == 2 || s == 11 || s == 99 || s == 100 || s == 101 || s == 252;
        EXPECT_EQ(!reply_payload_lengths(static_cast<std::uint8_t>(s)).empty(), offered) << s;
    }
}

}  // namespace
}  // namespace qvt
