// Request frames: the service table, field-text conversion, the builders and their
// failure texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "hex.h"
#include "protocol/request.h"
#include "protocol/service_table.h"

namespace qvt {
namespace {

using test::from_hex;

// Checks the service table, the text conversion and the request builders against bytes written out
// by hand, so a change in field order, defaults or checksum shows up as a differing frame. The
// order follows a request's life: table and checksum, then single field texts, then whole frames,
// then the BuildError thrown when a text will not do. Most tests run rows in a loop under
// SCOPED_TRACE, which names the row that failed.
TEST(ServiceTable, RowsLabelsAndDefaultFramesInButtonOrder) {
    struct Row {
        std::uint8_t number;
        std::string_view label;
        const char* default_frame;
    };
    // A default FieldTexts gives 1 for Sku, Adr, SPC and APC, 17 for C and 0 for W. Service 0
    // sends two zero bytes in place of Sku and Adr, and only service 252 puts C and W (11 00)
    // before the checksum.
    const Row rows[] = {
        {0, "0 - Идентификация адреса", "00 00 01 01 00 02"},
        {1, "1 - Версия ПО", "01 01 01 01 01 05"},
        {2, "2 - Сброс объема", "01 01 01 01 02 06"},
        {11, "11 - Время работы", "01 01 01 01 0B 0F"},
        {99, "99 - Температура и плотность", "01 01 01 01 63 67"},
        {100, "100 - Мгновенный расход", "01 01 01 01 64 68"},
        {101, "101 - Объем", "01 01 01 01 65 69"},
        {252, "252 - Управление адресом", "01 01 01 01 FC 11 00 11"},
    };
    // Must be fatal: the loop runs to services.size() and uses the same index on rows, so a longer
    // service table would read past the end of rows.
    ASSERT_EQ(services.size(), std::size(rows));
    for (std::size_t i = 0; i < services.size(); ++i) {
        SCOPED_TRACE(rows[i].label);
        EXPECT_EQ(services[i].number, rows[i].number);
        EXPECT_EQ(services[i].label, rows[i].label);
        EXPECT_EQ(services[i].shape, request_shape_for(services[i].number));
        EXPECT_EQ(build_request(services[i].number, FieldTexts{}), from_hex(rows[i].default_frame));
    }
}

// Each row is a frame whose last byte is its checksum; the builder must produce it too.
TEST(Checksum, IsPlainSumModulo256) {
    struct Row {
        std::uint8_t service;
        FieldTexts texts;
        const char* frame;
    };
    // Carries are dropped: service 101 with four fields of 255 adds up to 4 * 255 + 101 = 1121,
    // and 1121 - 4 * 256 = 97, which is 61 in hex.
    const Row rows[] = {
        {100, {}, "01 01 01 01 64 68"},
        {0, {}, "00 00 01 01 00 02"},
        {252, {}, "01 01 01 01 FC 11 00 11"},
        {252, {.c = "0", .w = "0"}, "01 01 01 01 FC 00 00 00"},
        {0, {.spc = "200", .apc = "100"}, "00 00 C8 64 00 2C"},
        {101, {.sku = "255", .adr = "255", .spc = "255", .apc = "255"}, "FF FF FF FF 65 61"},
        {252,
         {.sku = "255", .adr = "255", .spc = "255", .apc = "255", .c = "255", .w = "255"},
         "FF FF FF FF FC FF FF F6"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.frame);
        const auto frame = from_hex(row.frame);
        // The sum covers all bytes but the last. A row needs at least one byte, or size() - 1
        // would wrap around.
        EXPECT_EQ(calculate_checksum(std::span(frame).first(frame.size() - 1)), frame.back());
        EXPECT_EQ(build_request(row.service, row.texts), frame);
    }
    EXPECT_EQ(calculate_checksum({}), 0);
}

struct Converted {
    bool is_byte;
    // Compared only when is_byte is true; the 0 in the other rows is a filler.
    int byte;
    // The value in plain form: no blanks, plus sign or leading zeros, and a minus only before a
    // non-zero value.
    std::string decimal;
};

TEST(FieldText, NumbersAndTheirValues) {
    // Too long for a 64-bit integer, so these rows show that a number of any such length keeps its
    // digits instead of overflowing.
    const std::string thirty_digits = "123456789012345678901234567890";
    struct Row {
        std::string text;
        Converted expected;
    };
    // A value outside 0..255 is still a number and keeps its decimal text. "-000" is zero, loses
    // its minus and counts as a byte, while "-007" becomes -7 and does not.
    const Row rows[] = {
        {"0", {true, 0, "0"}},
        {"1", {true, 1, "1"}},
        {"255", {true, 255, "255"}},
        {"+5", {true, 5, "5"}},
        {"007", {true, 7, "7"}},
        {"-0", {true, 0, "0"}},
        {"+000", {true, 0, "0"}},
        {"-000", {true, 0, "0"}},
        {" 7 ", {true, 7, "7"}},
        {"\t42\t", {true, 42, "42"}},
        {" \t +17 \t ", {true, 17, "17"}},
        {"000000000000000000000000000255", {true, 255, "255"}},
        {"256", {false, 0, "256"}},
        {"00256", {false, 0, "256"}},
        {"999", {false, 0, "999"}},
        {"1000", {false, 0, "1000"}},
        {"-1", {false, 0, "-1"}},
        {"-255", {false, 0, "-255"}},
        {"-007", {false, 0, "-7"}},
        {thirty_digits, {false, 0, thirty_digits}},
        {"-" + thirty_digits, {false, 0, "-" + thirty_digits}},
        {"+000" + thirty_digits, {false, 0, thirty_digits}},
        {std::string(5000, '9'), {false, 0, std::string(5000, '9')}},
    };
    for (const Row& row : rows) {
        // Cut to 40 characters so that the row of 5000 nines does not flood a failure message.
        SCOPED_TRACE("text «" + row.text.substr(0, 40) + "»");
        const std::optional<FieldNumber> n = parse_field_number(row.text);
        // Fatal because n is dereferenced below; it ends the whole test, not just this row.
        ASSERT_TRUE(n.has_value());
        EXPECT_EQ(n->is_byte, row.expected.is_byte);
        if (row.expected.is_byte) {
            EXPECT_EQ(n->byte, row.expected.byte);
        }
        EXPECT_EQ(n->decimal, row.expected.decimal);
    }
}

// These texts give no result at all, unlike 256 or -1, which give a value with is_byte false.
// FailureTexts expects a different message for each case.
TEST(FieldText, NotNumbers) {
    // Some literals are split after a hex escape because a following 5 would be read as one more
    // hex digit. The rows with a zero byte pass a length, as the string would otherwise end before
    // it.
    const std::string rows[] = {
        "",
        " ",
        "\t",
        " \t ",
        "+",
        "-",
        " - ",
        "1.0",
        "0x10",
        "1 2",
        "+ 5",
        "- 5",
        "1e2",
        "++5",
        "+-5",
        "5-",
        "5+",
        "abc",
        "5a",
        "1,5",
        "1_000",
        "1'000",
        // White space other than blanks and tabs is refused, before, after or alone.
        "\r5",
        "5\r",
        "5\n",
        "\n5",
        "5\r\n",
        "\v5",
        "5\f",
        "\n",
        "\xC2\xA0"
        "5",          // NBSP before
        "5\xC2\xA0",  // NBSP after
        "\xE2\x80\x83"
        "5",  // EM SPACE
        "\xE3\x80\x80"
        "5",  // ideographic space
        // Digits of other scripts: fullwidth, Arabic-Indic and Devanagari five.
        "\xEF\xBC\x95",
        "\xD9\xA5",
        "\xE0\xA5\xAB",
        "1\xEF\xBC\x95",
        std::string("5\0", 2),
        std::string("\0", 1),
    };
    for (const std::string& text : rows) {
        SCOPED_TRACE(::testing::PrintToString(text));
        EXPECT_FALSE(parse_field_number(text).has_value());
    }
}

TEST(FieldText, FieldNames) {
    EXPECT_EQ(field_name(Field::sku), "Sku");
    EXPECT_EQ(field_name(Field::adr), "Adr");
    EXPECT_EQ(field_name(Field::spc), "SPC");
    EXPECT_EQ(field_name(Field::apc), "APC");
    EXPECT_EQ(field_name(Field::c), "C");
    EXPECT_EQ(field_name(Field::w), "W");
}

TEST(BuildRequest, FramesFromEditedTexts) {
    struct Row {
        std::uint8_t service;
        FieldTexts texts;
        const char* frame;
    };
    // Fields not named in a row keep their defaults. With SPC " 7 " the bytes for service 100 sum
    // to 1 + 1 + 7 + 1 + 100 = 110, hex 6E; for service 253 they sum to 257, which wraps to 01.
    const Row rows[] = {
        // Service 0 reads neither Sku nor Adr, whatever they hold.
        {0, {.sku = "abc", .adr = ""}, "00 00 01 01 00 02"},
        {0, {.sku = "999", .adr = "-1"}, "00 00 01 01 00 02"},
        {0, {.spc = "200", .apc = "100", .c = "x", .w = ""}, "00 00 C8 64 00 2C"},
        // Only service 252 reads C and W.
        {100, {.w = ""}, "01 01 01 01 64 68"},
        {1, {.c = "x", .w = "-1"}, "01 01 01 01 01 05"},
        {100, {.spc = " 7 "}, "01 01 07 01 64 6E"},
        {100, {.sku = "+5"}, "05 01 01 01 64 6C"},
        {100, {.sku = "007"}, "07 01 01 01 64 6E"},
        {100, {.sku = "-0"}, "00 01 01 01 64 67"},
        {100, {.sku = "255"}, "FF 01 01 01 64 66"},
        {100, {.sku = "\t3", .adr = "4\t", .spc = "5", .apc = "6"}, "03 04 05 06 64 76"},
        {252, {.c = "255", .w = "255"}, "01 01 01 01 FC FF FF FE"},
        {252, {.c = "0", .w = "0"}, "01 01 01 01 FC 00 00 00"},
        {252,
         {.sku = "2", .adr = "3", .spc = "4", .apc = "5", .c = "6", .w = "7"},
         "02 03 04 05 FC 06 07 17"},
        // Numbers outside the table go to the general request.
        {3, {}, "01 01 01 01 03 07"},
        {251, {}, "01 01 01 01 FB FF"},
        {253, {}, "01 01 01 01 FD 01"},
        {255, {.c = "x"}, "01 01 01 01 FF 03"},
    };
    for (const Row& row : rows) {
        // The int{} makes the service print as a number; a std::uint8_t would be streamed as a
        // character.
        SCOPED_TRACE(::testing::Message() << "service " << int{row.service} << ": " << row.frame);
        EXPECT_EQ(build_request(row.service, row.texts), from_hex(row.frame));
    }
    // The direct builders agree with the dispatch.
    const FieldTexts texts{.sku = "9", .adr = "8", .spc = "7", .apc = "6", .c = "5", .w = "4"};
    // Each field holds a different value, so two swapped fields would change the frame even though
    // its checksum stayed the same.
    EXPECT_EQ(build_service0_request(texts), from_hex("00 00 07 06 00 0D"));
    EXPECT_EQ(build_general_request(100, texts), from_hex("09 08 07 06 64 82"));
    EXPECT_EQ(build_service252_request(texts), from_hex("09 08 07 06 FC 05 04 23"));
}

// A text that is not a number is quoted as typed, apart from escapes, while a number out of range
// is shown in its plain decimal form: " +000256 " is reported as 256.
TEST(BuildRequest, FailureTexts) {
    const std::string nan = " не является целым десятичным числом";
    const std::string range = " вне диапазона 0..255";
    struct Row {
        std::uint8_t service;
        FieldTexts texts;
        std::string error;
    };
    // With SPC 999 and APC "?", the error is about APC, because being a number is settled for the
    // fields before any range is. With Sku 300 and Adr -5 both are numbers, so the first one out
    // of range, Sku, is reported.
    const Row rows[] = {
        {1, {.sku = "abc"}, "Sku: «abc»" + nan},
        {100, {.sku = ""}, "Sku: «»" + nan},
        {100, {.sku = "   "}, "Sku: «   »" + nan},
        {100, {.sku = "1.0"}, "Sku: «1.0»" + nan},
        {100, {.sku = "0x10"}, "Sku: «0x10»" + nan},
        {100, {.sku = "1 2"}, "Sku: «1 2»" + nan},
        {100, {.sku = "+ 5"}, "Sku: «+ 5»" + nan},
        {100, {.sku = "1e2"}, "Sku: «1e2»" + nan},
        {100, {.adr = "1_0"}, "Adr: «1_0»" + nan},
        {100, {.spc = "\xEF\xBC\x95"}, "SPC: «\xEF\xBC\x95»" + nan},
        {100, {.sku = "256"}, "Sku: значение 256" + range},
        {100, {.sku = "-1"}, "Sku: значение -1" + range},
        {100, {.adr = " +000256 "}, "Adr: значение 256" + range},
        {100,
         {.apc = "123456789012345678901234567890"},
         "APC: значение 123456789012345678901234567890" + range},
        {0, {.spc = "-00300"}, "SPC: значение -300" + range},
        // The first text that is not a number ends the build; a number out of range
        // before it does not count yet.
        {1, {.sku = "300", .adr = "x"}, "Adr: «x»" + nan},
        {100, {.sku = "x", .adr = "y"}, "Sku: «x»" + nan},
        {100, {.sku = "300", .adr = "-5"}, "Sku: значение 300" + range},
        {100, {.sku = "1", .adr = "2", .spc = "999", .apc = "?"}, "APC: «?»" + nan},
        {252, {.w = ""}, "W: «»" + nan},
        {252, {.c = "256"}, "C: значение 256" + range},
        {252, {.c = "256", .w = "z"}, "W: «z»" + nan},
        {252, {.sku = "256", .c = "256"}, "Sku: значение 256" + range},
        {0, {.spc = "a", .apc = "b"}, "SPC: «a»" + nan},
        {0, {.apc = "1.5"}, "APC: «1.5»" + nan},
        // Characters that could break the line are escaped; other text is kept as typed.
        {0, {.spc = "1\n2"}, "SPC: «1\\n2»" + nan},
        {0, {.apc = "\t5\r"}, "APC: «\\t5\\r»" + nan},
        {0, {.spc = std::string("5\0\x1B\x7F", 4)}, "SPC: «5\\x00\\x1B\\x7F»" + nan},
        {0,
         {.spc = "1\xE2\x80\xA8"
                 "2\xE2\x80\xA9\xC2\x85"},
         "SPC: «1\\u20282\\u2029\\u0085»" + nan},
        {0, {.spc = "5\xC2\xA0"}, "SPC: «5\xC2\xA0»" + nan},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.error);
        try {
            // The frame is dropped, since only the exception counts here. An exception of another
            // type is not caught and fails the test.
            build_request(row.service, row.texts);
            ADD_FAILURE() << "no failure";
        } catch (const BuildError& e) {
            EXPECT_EQ(std::string(e.what()), row.error);
        }
    }
}

}  // namespace
}  // namespace qvt
