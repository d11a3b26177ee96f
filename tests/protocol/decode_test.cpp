// Decoding of replies into lines, and the number formatting behind it.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "hex.h"
#include "protocol/decode.h"

namespace qvt {
namespace {

using test::from_hex;
using Lines = std::vector<std::string>;

// Collects the lines in the order the decoder issues them. Tests compare the whole list, so a
// missing, extra or misplaced line fails as surely as a wrong one.
Lines decode(const std::vector<std::uint8_t>& bytes) {
    Lines lines;
    parse_response(bytes, [&](const std::string& line) { lines.push_back(line); });
    return lines;
}

// Takes plain hex bytes parted by spaces. Checksums are written out as figures, since from_hex
// does not know the "cs" mark that frames_hex accepts.
Lines decode(const char* hex) {
    return decode(from_hex(hex));
}

// Header lines of the worked examples: SPC 1, APC 2, Sku 3, Adr 4.
Lines with_header(int service, const Lines& rest) {
    // Holds just for replies that begin 01 02 03 04; a test with other header bytes has to write
    // its header lines out.
    Lines lines{"Ответ сервиса " + std::to_string(service) + ":", "  SPC: 1, APC: 2",
                "  Sku: 3, Adr: 4"};
    lines.insert(lines.end(), rest.begin(), rest.end());
    return lines;
}

struct Example {
    const char* hex;
    Lines lines;
};

// The hex string is put in the trace, so a failure shows which reply was decoded.
void expect_examples(const std::vector<Example>& examples) {
    for (const Example& ex : examples) {
        SCOPED_TRACE(ex.hex);
        EXPECT_EQ(decode(ex.hex), ex.lines);
    }
}

TEST(ParseResponse, WorkedExamples) {
    // Numbers are sent lowest byte first. In the first row 39 30 00 00 is 0x3039 = 12345 tenths,
    // shown as 1234.5, and 2B is the direction. Volumes are six bytes each in hundredths: 5 and
    // 0x82 = 130 give 0.05, 1.30 and a total of -1.25. For service 99 the density may have two
    // bytes or three, and whatever follows the second is taken as the third: 6F after E6 03 gives
    // 0x6F03E6 = 7275494, not 998.
    expect_examples({
        {"01 02 03 04 64 39 30 00 00 2B 02",
         with_header(100, {"  Мгновенный расход:", "    Расход: 1234.5 л/час",
                           "    Направление: положительное"})},
        {"01 02 03 04 65 15 CD 5B 07 00 00 E8 03 00 00 00 00 9E",
         with_header(101, {"  Объем:", "    Положительный: 1234567.89 л",
                           "    Отрицательный: 10.00 л", "    Суммарный: 1234557.89 л"})},
        {"01 02 03 04 65 05 00 00 00 00 00 82 00 00 00 00 00 F6",
         with_header(101, {"  Объем:", "    Положительный: 0.05 л", "    Отрицательный: 1.30 л",
                           "    Суммарный: -1.25 л"})},
        {"01 02 03 04 0B 10 0E 00 00 CD 5F 01 00 00 00 00 00 00 A3 02 00 05",
         with_header(11, {"  Время работы:", "    Длительность интервала: 1:00:00",
                          "    Время работы: 1 day, 1:01:01", "    Сбой питания: 0:00:00",
                          "    Ошибки: 2 days, 0:00:00"})},
        {"01 02 03 04 01 09 02 01 07 03 0E 00 2F",
         with_header(
             1, {"  Поддерживаемые сервисы: [2, 1, 7, 3, 14, 0]", "  Версия ПО: 217.00.3.14"})},
        {"01 02 03 04 63 19 00 E6 03",
         with_header(99, {"  Температура и плотность:", "    Температура: 25 °C",
                          "    Плотность: 998 кг/м³"})},
        {"01 02 03 04 63 19 00 E6 03 00 6F",
         with_header(99, {"  Температура и плотность:", "    Температура: 25 °C",
                          "    Плотность: 998 кг/м³"})},
        {"01 02 03 04 63 19 00 E6 03 6F",
         with_header(99, {"  Температура и плотность:", "    Температура: 25 °C",
                          "    Плотность: 7275494 кг/м³"})},
        {"01 02 03 04 FC 20 26",
         with_header(252, {"  Универсальный адрес: активен", "  CW2: 0x20"})},
        {"01 02 03 04 FC 0A 10",
         with_header(252, {"  Универсальный адрес: заблокирован", "  CW2: 0x0A"})},
        {"01 02 03 04 00 AA", with_header(0, {"  Идентифицировано устройство: Sku=3, Adr=4"})},
        {"01 02 03 04 02", with_header(2, {"  Сброс объема выполнен"})},
    });
}

TEST(ParseResponse, HeaderValuesAsTheyStand) {
    // Five bytes are enough for the header. Service 100 needs ten, so no payload line follows, not
    // even its title.
    EXPECT_EQ(decode("01 02 05 07 64"),
              (Lines{"Ответ сервиса 100:", "  SPC: 1, APC: 2", "  Sku: 5, Adr: 7"}));
    // Bytes from 0x80 up must show as 128 to 255 and not as negative numbers. Service 0 takes Sku
    // and Adr from the header, and its sixth byte appears nowhere.
    EXPECT_EQ(decode("FF 00 80 0A 00 11"),
              (Lines{"Ответ сервиса 0:", "  SPC: 255, APC: 0", "  Sku: 128, Adr: 10",
                     "  Идентифицировано устройство: Sku=128, Adr=10"}));
}

TEST(ParseResponse, FewerThanFiveBytes) {
    // The service number is the fifth byte, so with four or fewer there is nothing to select a
    // decoder by, and one error line replaces even the header. The last string ends in 64 to show
    // that a known service number in fourth place does not help.
    for (const char* hex : {"00", "01 02", "01 02 03", "01 02 03 04", "FF FF FF 64"}) {
        SCOPED_TRACE(hex);
        EXPECT_EQ(decode(hex), Lines{"Некорректная длина ответа"});
    }
}

TEST(ParseResponse, UnknownServices) {
    // Mostly direct neighbours of known numbers, such as 98 below 99 and 102 above 101, with 255
    // as the top of the byte.
    for (int service : {3, 12, 98, 102, 251, 253, 255}) {
        SCOPED_TRACE(service);
        std::vector<std::uint8_t> bytes = from_hex("01 02 03 04 00 00 00 00 00 00 00 00");
        bytes[4] = static_cast<std::uint8_t>(service);
        EXPECT_EQ(decode(bytes),
                  with_header(service, {"  Неизвестный сервис: " + std::to_string(service)}));
        // An unknown service has no minimum length: cut down to the bare header, the reply still
        // gets its line, whereas a known service that is too short gets none.
        bytes.resize(5);
        EXPECT_EQ(decode(bytes),
                  with_header(service, {"  Неизвестный сервис: " + std::to_string(service)}));
    }
}

// One byte short of its decoder's minimum, a reply shows only the header; at the minimum
// the decoder issues all of its lines.
TEST(ParseResponse, MinimumLengths) {
    // The line count leaves out the three header lines, which are added in the check.
    struct Row {
        int service;
        std::size_t minimum;
        std::size_t decoder_lines;
    };
    // The minimum is the five header bytes plus what the decoder must have: 5 + 4 + 1 = 10 for
    // service 100, 5 + 6 + 6 = 17 for 101, 5 + 4 * 4 = 21 for 11. For 99 it is 5 + 2 + 2 = 9, as
    // the third density byte may be absent.
    const Row rows[] = {{0, 6, 1},    {1, 12, 2},   {11, 21, 5}, {99, 9, 3},
                        {100, 10, 3}, {101, 17, 4}, {252, 7, 2}, {2, 5, 1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.service);
        // The filler value does not matter, because this test counts lines and does not read them.
        std::vector<std::uint8_t> bytes(row.minimum, 0x5A);
        bytes[4] = static_cast<std::uint8_t>(row.service);
        EXPECT_EQ(decode(bytes).size(), 3 + row.decoder_lines);
        // The first pass cuts the reply to five bytes and later ones grow it again, with zeros in
        // place of the filler. The size stays at five or more, so the service byte survives.
        // Service 2 has a minimum of five and skips this loop.
        for (std::size_t size = 5; size < row.minimum; ++size) {
            bytes.resize(size);
            EXPECT_EQ(decode(bytes).size(), 3u) << "size " << size;
        }
    }
}

// Bytes past what a decoder reads (a checksum, right or wrong, or a second frame in the
// same read) change nothing.
TEST(ParseResponse, TrailingBytesIgnored) {
    // Shown for services 100 and 252, whose payloads have a fixed end. It would not hold for
    // service 99 with a two-byte density, where the next byte is read as part of the number.
    const Lines expected = decode("01 02 03 04 64 39 30 00 00 2B 02");
    EXPECT_EQ(decode("01 02 03 04 64 39 30 00 00 2B"), expected);
    EXPECT_EQ(decode("01 02 03 04 64 39 30 00 00 2B FF"), expected);
    EXPECT_EQ(decode("01 02 03 04 64 39 30 00 00 2B 02 01 02 03 04 63 19 00 E6 03"), expected);
    EXPECT_EQ(decode("01 02 03 04 FC 20 26 01 02 03 04 01"), decode("01 02 03 04 FC 20 00"));
}

TEST(ParseResponse, Service1VersionText) {
    // Position 5 shows nowhere; position 11 only in the list.
    EXPECT_EQ(decode("01 02 03 04 01 00 02 01 07 03 0E 00"),
              decode("01 02 03 04 01 FF 02 01 07 03 0E 00"));
    // The version is the bytes at positions 6, 7 and 8 run together in decimal, then ".00.", then
    // positions 9 and 10 with a dot between. Nothing parts the first three, so 21, 7, 0 and 2, 17,
    // 0 both begin 2170.
    expect_examples({
        {"01 02 03 04 01 00 15 07 00 00 00 FF",
         with_header(
             1, {"  Поддерживаемые сервисы: [21, 7, 0, 0, 0, 255]", "  Версия ПО: 2170.00.0.0"})},
        {"01 02 03 04 01 00 02 11 00 FF 0A 00",
         with_header(1, {"  Поддерживаемые сервисы: [2, 17, 0, 255, 10, 0]",
                         "  Версия ПО: 2170.00.255.10"})},
    });
}

TEST(ParseResponse, FieldExtremes) {
    // Each field at its limits: four bytes of FF are 4294967295, six are 281474976710655, and none
    // may turn negative or lose digits. 7F 51 01 00 is 86399 s, the last second before "1 day"
    // appears. A zero flow still gets a direction. For CW2 the bit 0x20 alone decides: DF has
    // every other bit set and is still blocked.
    expect_examples({
        {"01 02 03 04 0B FF FF FF FF 7F 51 01 00 80 51 01 00 00 00 00 00",
         with_header(11, {"  Время работы:", "    Длительность интервала: 49710 days, 6:28:15",
                          "    Время работы: 23:59:59", "    Сбой питания: 1 day, 0:00:00",
                          "    Ошибки: 0:00:00"})},
        {"01 02 03 04 63 FF FF FF FF FF",
         with_header(99, {"  Температура и плотность:", "    Температура: 65535 °C",
                          "    Плотность: 16777215 кг/м³"})},
        {"01 02 03 04 64 00 00 00 00 2D",
         with_header(100, {"  Мгновенный расход:", "    Расход: 0.0 л/час",
                           "    Направление: отрицательное"})},
        {"01 02 03 04 64 FF FF FF FF 00",
         with_header(100, {"  Мгновенный расход:", "    Расход: 429496729.5 л/час",
                           "    Направление: отрицательное"})},
        {"01 02 03 04 64 01 00 00 00 FF",
         with_header(100, {"  Мгновенный расход:", "    Расход: 0.1 л/час",
                           "    Направление: отрицательное"})},
        {"01 02 03 04 65 39 30 00 00 00 00 39 30 00 00 00 00",
         with_header(101, {"  Объем:", "    Положительный: 123.45 л", "    Отрицательный: 123.45 л",
                           "    Суммарный: 0.00 л"})},
        {"01 02 03 04 65 00 00 00 00 00 00 FF FF FF FF FF FF",
         with_header(
             101, {"  Объем:", "    Положительный: 0.00 л", "    Отрицательный: 2814749767106.55 л",
                   "    Суммарный: -2814749767106.55 л"})},
        {"01 02 03 04 65 FF FF FF FF FF FF 00 00 00 00 00 00",
         with_header(101, {"  Объем:", "    Положительный: 2814749767106.55 л",
                           "    Отрицательный: 0.00 л", "    Суммарный: 2814749767106.55 л"})},
        {"01 02 03 04 FC DF 00",
         with_header(252, {"  Универсальный адрес: заблокирован", "  CW2: 0xDF"})},
        {"01 02 03 04 FC FF 00",
         with_header(252, {"  Универсальный адрес: активен", "  CW2: 0xFF"})},
        {"01 02 03 04 FC 00 00",
         with_header(252, {"  Универсальный адрес: заблокирован", "  CW2: 0x00"})},
    });
}

TEST(ParseResponse, OnlyDirection43IsPositive) {
    // An int counter, because a std::uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int direction = 0; direction < 256; ++direction) {
        std::vector<std::uint8_t> bytes = from_hex("01 02 03 04 64 00 00 00 00 00");
        // Index 9 is the last byte service 100 needs, after five header and four flow bytes; its
        // line comes last, hence back() below.
        bytes[9] = static_cast<std::uint8_t>(direction);
        EXPECT_EQ(decode(bytes).back(), direction == 43 ? "    Направление: положительное"
                                                        : "    Направление: отрицательное")
            << direction;
    }
}

// A type of its own, so that EXPECT_THROW cannot be met by some other runtime_error, nor by one
// the decoder might throw in its place.
struct SinkFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A sink that fails ends the decoding at that line; the lines before it stay issued.
TEST(ParseResponse, FailingSinkStopsDecoding) {
    // Service 11 gives the longest output here, three header lines and five of its own, so the
    // failure can be tried in both parts.
    const auto bytes = from_hex("01 02 03 04 0B 10 0E 00 00 CD 5F 01 00 00 00 00 00 00 A3 02 00");
    const Lines all = decode(bytes);
    ASSERT_EQ(all.size(), 8u);
    for (std::size_t fail_at = 0; fail_at < all.size(); ++fail_at) {
        SCOPED_TRACE(fail_at);
        Lines seen;
        const LineSink sink = [&](const std::string& line) {
            // Throws before storing, so the line at index fail_at is missing from seen and exactly
            // fail_at lines remain.
            if (seen.size() == fail_at) throw SinkFailure("disk full");
            seen.push_back(line);
        };
        EXPECT_THROW(parse_response(bytes, sink), SinkFailure);
        EXPECT_EQ(seen, Lines(all.begin(), all.begin() + static_cast<long>(fail_at)));
    }
}

TEST(BytesToInt, LittleEndian) {
    struct Row {
        const char* hex;
        std::uint64_t value;
    };
    // The first byte counts least: 39 30 is 0x39 + 0x30 * 256 = 57 + 12288 = 12345. No bytes give
    // 0, and a ninth byte is ignored instead of wrapping round into the low bits.
    const Row rows[] = {
        {"", 0},
        {"2A", 42},
        {"01 02", 0x0201},
        {"39 30 00 00", 12345},
        {"15 CD 5B 07 00 00", 123456789},
        {"FF FF FF FF FF FF", 281474976710655u},
        {"FF FF FF FF FF FF FF FF", std::numeric_limits<std::uint64_t>::max()},
        {"01 00 00 00 00 00 00 80", 0x8000000000000001u},
        // Beyond 64 bits nothing is added.
        {"01 00 00 00 00 00 00 00 FF", 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.hex);
        EXPECT_EQ(bytes_to_int(from_hex(row.hex)), row.value);
    }
}

TEST(FormatDuration, Table) {
    struct Row {
        std::uint64_t seconds;
        const char* text;
    };
    // Rows sit on both sides of each carry. Hours have no leading zero, minutes and seconds always
    // two digits, and the day part appears from 86400 s on, with "day" for one and "days" for
    // more. For example, 90061 = 86400 + 3600 + 60 + 1 gives "1 day, 1:01:01".
    const Row rows[] = {
        {0, "0:00:00"},
        {59, "0:00:59"},
        {60, "0:01:00"},
        {3600, "1:00:00"},
        {36000, "10:00:00"},
        {86399, "23:59:59"},
        {86400, "1 day, 0:00:00"},
        {90061, "1 day, 1:01:01"},
        {172800, "2 days, 0:00:00"},
        {4294967295u, "49710 days, 6:28:15"},
        {std::numeric_limits<std::uint64_t>::max(), "213503982334601 days, 7:00:15"},
    };
    for (const Row& row : rows) EXPECT_EQ(format_duration(row.seconds), row.text) << row.seconds;
}

TEST(FormatFixed, Table) {
    struct Row {
        std::uint64_t count;
        int decimals;
        const char* text;
    };
    // The count is in units of the last decimal place. The 64-bit maximum must keep all twenty
    // digits, which a double could not hold. With 25 decimals the scale, ten to the 25th, no
    // longer fits in 64 bits, yet the zeros must still be filled in; with none there is no point.
    const Row rows[] = {
        {0, 1, "0.0"},
        {9, 1, "0.9"},
        {10, 1, "1.0"},
        {12345, 1, "1234.5"},
        {4294967295u, 1, "429496729.5"},
        {0, 2, "0.00"},
        {5, 2, "0.05"},
        {10, 2, "0.10"},
        {100, 2, "1.00"},
        {130, 2, "1.30"},
        {123456789, 2, "1234567.89"},
        {281474976710655u, 2, "2814749767106.55"},
        {std::numeric_limits<std::uint64_t>::max(), 2, "184467440737095516.15"},
        {7, 0, "7"},
        {7, 25, "0.0000000000000000000000007"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(format_fixed(row.count, row.decimals), row.text) << row.count;
    }
}

TEST(FormatFixed, Difference) {
    struct Row {
        std::uint64_t pos;
        std::uint64_t neg;
        const char* text;
    };
    // Both operands are unsigned, so a plain pos - neg would wrap when neg is larger: 5 and 130
    // must give -1.25. The sign has to survive when the whole part is zero, as in -0.01, and equal
    // operands give 0.00 with no minus.
    const Row rows[] = {
        {123456789, 1000, "1234557.89"},
        {5, 130, "-1.25"},
        {0, 1, "-0.01"},
        {1, 0, "0.01"},
        {0, 0, "0.00"},
        {777, 777, "0.00"},
        {0, 281474976710655u, "-2814749767106.55"},
        {281474976710655u, 0, "2814749767106.55"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(format_fixed_difference(row.pos, row.neg, 2), row.text)
            << row.pos << " - " << row.neg;
    }
}

}  // namespace
}  // namespace qvt
