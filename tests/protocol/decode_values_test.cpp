// A reply decoded into values: what each service's payload holds, before any line is made.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "hex.h"
#include "protocol/decode.h"

namespace qvt {
namespace {

using test::from_hex;

DecodedReply decode(const char* hex) {
    return decode_reply(from_hex(hex));
}

TEST(DecodeReply, HeaderAndWhatTheServiceNumberSelects) {
    const DecodedReply flow = decode("01 02 03 04 64 39 30 00 00 2B 02");
    ASSERT_TRUE(flow.header);
    EXPECT_EQ(flow.header->spc, 1);
    EXPECT_EQ(flow.header->apc, 2);
    EXPECT_EQ(flow.header->sku, 3);
    EXPECT_EQ(flow.header->adr, 4);
    EXPECT_EQ(flow.header->service_num, 100);
    // std::get throws when the variant holds another type, so this line also proves that service
    // number 100 selected the right decoder.
    const auto& v = std::get<Service100Values>(flow.values);
    EXPECT_EQ(v.flow_rate, 12345u);
    EXPECT_EQ(flow_rate_text(v), "1234.5");
    EXPECT_TRUE(flow_is_positive(v));
    EXPECT_FALSE(flow_is_positive(Service100Values{12345, 45}));

    EXPECT_FALSE(decode("01 02 03 04").header);
    // Too short for its service decoder: the header, and no values.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(decode("01 02 03 04 64 39 30 00 00").values));
    // An unknown service and service 2 each have a type of their own even without payload, which
    // keeps them apart from std::monostate, the mark of a reply too short for its service.
    EXPECT_TRUE(std::holds_alternative<UnknownService>(decode("01 02 03 04 03").values));
    EXPECT_TRUE(std::holds_alternative<Service2Values>(decode("01 02 03 04 02").values));
}

TEST(DecodeReply, ValuesOfTheWorkedExamples) {
    // Taken by value, because the decoded reply is a temporary that is gone after this statement;
    // a reference into it would dangle.
    const auto vol = std::get<Service101Values>(
        decode("01 02 03 04 65 05 00 00 00 00 00 82 00 00 00 00 00 F6").values);
    EXPECT_EQ(vol.pos_volume, 5u);
    EXPECT_EQ(vol.neg_volume, 130u);
    EXPECT_EQ(pos_volume_text(vol), "0.05");
    EXPECT_EQ(neg_volume_text(vol), "1.30");
    EXPECT_EQ(total_volume_text(vol), "-1.25");

    const auto time = std::get<Service11Values>(
        decode("01 02 03 04 0B 10 0E 00 00 CD 5F 01 00 00 00 00 00 00 A3 02 00 05").values);
    // Four numbers of four bytes each, in payload order; comparing them as one list would show a
    // swapped pair.
    EXPECT_EQ(std::vector<std::uint64_t>({time.din, time.dpr, time.dvn, time.dpo}),
              std::vector<std::uint64_t>({3600, 90061, 0, 172800}));

    const auto sw = std::get<Service1Values>(decode("01 02 03 04 01 09 02 01 07 03 0E 00 2F").values);
    EXPECT_EQ(software_version_text(sw), "217.00.3.14");
    EXPECT_EQ(sw.supported_services[5], 0);

    const auto td9 = std::get<Service99Values>(decode("01 02 03 04 63 19 00 E6 03").values);
    EXPECT_EQ(td9.temperature, 25u);
    EXPECT_EQ(td9.density, 998u);
    EXPECT_EQ(std::get<Service99Values>(decode("01 02 03 04 63 19 00 E6 03 6F").values).density,
              7275494u);

    // The values come from the header bytes 05 and 07, not from the zero that follows the service
    // number.
    const auto id = std::get<Service0Values>(decode("01 02 05 07 00 00").values);
    EXPECT_EQ(id.sku, 5);
    EXPECT_EQ(id.adr, 7);

    const auto cw = std::get<Service252Values>(decode("01 02 03 04 FC 20 26").values);
    EXPECT_EQ(cw.cw2, 0x20);
    EXPECT_TRUE(universal_address_active(cw));
    // 0xDF has every bit set but 0x20, so no other bit can make the address active.
    EXPECT_FALSE(universal_address_active(Service252Values{0xDF}));
}

}  // namespace
}  // namespace qvt
