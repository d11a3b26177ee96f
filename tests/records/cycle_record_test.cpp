// A polling cycle's record in its three formats, each from the one decoding of the reply.
#include "records/record_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "hex.h"
#include "protocol/decode.h"
#include "records/quantities.h"
#include "session/raw_line.h"

namespace {

using namespace qvt;
using namespace qvt::poll;
using qvt::test::frames_hex;
using qvt::test::from_hex;
using std::chrono::milliseconds;

// Local time is UTC in these tests, so the timestamps can be written out.
class CycleRecordTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
        had_tz_ = std::getenv("TZ") != nullptr;
        set_tz("UTC0");
    }
    void TearDown() override { had_tz_ ? set_tz(saved_.c_str()) : set_tz(nullptr); }

    static void set_tz(const char* tz) {
#ifdef _WIN32
        _putenv_s("TZ", tz ? tz : "");
        _tzset();
#else
        tz ? setenv("TZ", tz, 1) : unsetenv("TZ");
        tzset();
#endif
    }

    // 2026-12-16 09:00:00.125 UTC.
    static SystemTime at(int ms_after) {
        return SystemTime(std::chrono::seconds(1797411600)) + milliseconds(125 + ms_after);
    }

    // The request goes to the device 3/4 (Sku/Adr) from the PC 1/2 (SPC/APC), so a reply
    // that answers it begins 01 02 03 04.
    static FieldTexts pairs(const char* sku = "3", const char* adr = "4") {
        FieldTexts f;
        f.sku = sku;
        f.adr = adr;
        f.spc = "1";
        f.apc = "2";
        return f;
    }

    // The reply's bytes as from_hex reads them, "cs" standing for a frame's checksum.
    static CycleRecord received(std::uint8_t service, const char* reply_hex,
                                const FieldTexts& fields = pairs(),
                                ChecksumRule rule = ChecksumRule::required) {
        CycleRecord r;
        r.service = service;
        r.sent_at = at(0);
        r.read_at = at(100);
        r.request = build_request(service, fields);
        r.written = true;
        r.read.kind = ReadOutcome::Kind::received;
        r.read.bytes = frames_hex(reply_hex);
        check_reply(r, rule);
        return r;
    }

    static CycleRecord failed(ReadOutcome::Kind kind, std::string error = {}) {
        CycleRecord r;
        r.service = 100;
        r.sent_at = at(0);
        r.read_at = at(100);
        r.request = from_hex("01 01 01 01 64 68");
        r.written = true;
        r.read.kind = kind;
        r.read.error = std::move(error);
        check_reply(r);
        return r;
    }

    static std::map<std::string, std::string> fields(const CycleRecord& r) {
        std::map<std::string, std::string> out;
        for (const RecordField& f : record_fields(r)) {
            if (f.present) out[std::string(f.name)] = f.value;
        }
        return out;
    }

    std::string saved_;
    bool had_tz_ = false;
};

TEST_F(CycleRecordTest, OutcomeOfEachReadAndReply) {
    struct Row {
        std::uint8_t service;
        const char* reply;
        Outcome outcome;
        bool echo = false;
        FieldTexts fields = pairs();
    };
    const std::vector<Row> rows = {
        {100, "01 02 03 04 64 39 30 00 00 2B 02", Outcome::ok},
        {2, "01 02 03 04 02 cs", Outcome::ok},  // the reset is its header and checksum
        {100, "01 02 03 04", Outcome::garbled},
        {100, "01 02 03 04 64 39 30 00 00", Outcome::short_reply},
        {100, "01 02 03 04 03 cs", Outcome::garbled},  // not even a service of the meter's
        {100, "01 02 03 04 63 19 00 E6 03 cs", Outcome::other_service},
        {101, "01 02 03 04 64 39 30 00 00 2B 02", Outcome::other_service},
        // Another device's reply, or one to another PC, is not the answer.
        {100, "01 02 05 07 64 39 30 00 00 2B cs", Outcome::other_device},
        {100, "01 02 03 07 64 39 30 00 00 2B cs", Outcome::other_device},
        {100, "02 02 03 04 64 39 30 00 00 2B cs", Outcome::other_pc},
        {100, "01 01 03 04 64 39 30 00 00 2B cs", Outcome::other_pc},
        // Service 0 goes to 0/0 and asks whoever is there; any other service sent to 0/0
        // wants 0/0.
        {0, "01 02 05 07 00 00 cs", Outcome::ok},
        {0, "01 01 05 07 00 00 cs", Outcome::other_pc},
        {100, "01 02 05 07 64 39 30 00 00 2B cs", Outcome::other_device, false, pairs("0", "0")},
        // The request's own copy in front (RS-485 echo) is taken off before the header.
        {100, "03 04 01 02 64 6E 01 02 03 04 64 39 30 00 00 2B 02", Outcome::ok, true},
        {100, "03 04 01 02 64 6E", Outcome::no_reply, true},
        {100, "03 04 01 02 64 6E | 01 02 05 07 64 39 30 00 00 2B cs", Outcome::other_device},
        // With equal pairs a reply may begin with the request's bytes, or be them (service
        // 2's confirmation): no echo to take off.
        {100, "01 01 01 01 64 68 30 00 00 2B cs", Outcome::ok, false, FieldTexts{}},
        {2, "01 01 01 01 02 06", Outcome::ok, false, FieldTexts{}},
        {2, "01 01 01 01 02 06 01 01 01 01 02 06", Outcome::ok, true, FieldTexts{}},
        // What a faulty line brings: a wrong checksum, a reply one payload byte short or
        // without its checksum, noise around a whole reply (counted), noise alone, two
        // meters' replies ANDed, and a copy beside the answer.
        {100, "01 02 03 04 64 39 30 00 00 2B 03", Outcome::bad_checksum},
        {100, "01 02 03 04 64 39 30 00 2B cs", Outcome::short_reply},
        {100, "01 02 03 04 64 39 30 00 00 2B", Outcome::short_reply},
        {100, "5A A5 00 | 01 02 03 04 64 39 30 00 00 2B 02", Outcome::ok},
        {100, "01 02 03 04 64 39 30 00 00 2B 02 | FF", Outcome::ok},
        {100, "5A A5 00 13", Outcome::garbled},
        {100, "01 02 03 04 64 00 30 00 00 2B 02", Outcome::bad_checksum},
        {100, "01 02 03 04 64 39 30 00 00 2B 02 | 01 02 03 04 64 3A 30 00 00 2B cs",
         Outcome::repeated_reply},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reply);
        const CycleRecord r = received(row.service, row.reply, row.fields);
        EXPECT_EQ(r.outcome, row.outcome);
        EXPECT_EQ(r.echo, row.echo);
        // Every reply that came and is not counted says why.
        EXPECT_EQ(r.detail.empty(), row.outcome == Outcome::ok);
    }
    EXPECT_EQ(failed(ReadOutcome::Kind::nothing_received).outcome, Outcome::no_reply);
    EXPECT_EQ(failed(ReadOutcome::Kind::port_not_open).outcome, Outcome::port_not_open);
    EXPECT_EQ(failed(ReadOutcome::Kind::port_error, "x").outcome, Outcome::port_error);
    EXPECT_EQ(failed(ReadOutcome::Kind::other_failure, "x").outcome, Outcome::read_error);
    for (Outcome o :
         {Outcome::ok, Outcome::no_reply, Outcome::short_reply, Outcome::bad_checksum,
          Outcome::garbled, Outcome::repeated_reply, Outcome::early_reply, Outcome::other_service,
          Outcome::other_device, Outcome::other_pc, Outcome::port_not_open, Outcome::port_error,
          Outcome::read_error, Outcome::send_error, Outcome::disconnected}) {
        const std::string word(outcome_word(o));
        EXPECT_FALSE(word.empty());
        for (char c : word) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << word;
    }
}

// The text record is the window's lines for the cycle, each stamped: the decoded lines are
// those of parse_response itself.
TEST_F(CycleRecordTest, TextIsTheWindowsLinesStamped) {
    const CycleRecord r = received(101, "01 02 03 04 65 05 00 00 00 00 00 82 00 00 00 00 00 F6");
    std::string expected =
        "[2026-12-16T09:00:00.125+00:00] \n"
        "[2026-12-16T09:00:00.125+00:00] --- Отправка запроса сервиса 101 ---\n"
        "[2026-12-16T09:00:00.125+00:00] PC -> ZV: 03 04 01 02 65 6F\n"
        "[2026-12-16T09:00:00.225+00:00] ZV -> PC: 01 02 03 04 65 05 00 00 00 00 00 82 00 00 00 00 "
        "00 "
        "F6\n";
    parse_response(r.read.bytes, [&](const std::string& line) {
        expected += "[2026-12-16T09:00:00.225+00:00] " + line + "\n";
    });
    EXPECT_EQ(format_text_record(r, "\n"), expected);
    EXPECT_NE(expected.find("    Суммарный: -1.25 л\n"), std::string::npos);

    EXPECT_EQ(format_text_record(failed(ReadOutcome::Kind::nothing_received), "\r\n"),
              "[2026-12-16T09:00:00.125+00:00] \r\n"
              "[2026-12-16T09:00:00.125+00:00] --- Отправка запроса сервиса 100 ---\r\n"
              "[2026-12-16T09:00:00.125+00:00] PC -> ZV: 01 01 01 01 64 68\r\n"
              "[2026-12-16T09:00:00.225+00:00] Ответ не получен (таймаут)\r\n");
    const std::string port =
        format_text_record(failed(ReadOutcome::Kind::port_error, "Input/output error"), "\n");
    EXPECT_EQ(port.substr(port.rfind("[")),
              "[2026-12-16T09:00:00.225+00:00] Ошибка чтения из порта: Input/output error\n");

    CycleRecord away;
    away.service = 99;
    away.sent_at = at(0);
    away.outcome = Outcome::disconnected;
    EXPECT_EQ(format_text_record(away, "\n"),
              "[2026-12-16T09:00:00.125+00:00] \n"
              "[2026-12-16T09:00:00.125+00:00] --- Отправка запроса сервиса 99 ---\n"
              "[2026-12-16T09:00:00.125+00:00] Порт не открыт\n");

    CycleRecord unsent;
    unsent.service = 100;
    unsent.sent_at = at(0);
    unsent.request = from_hex("01 01 01 01 64 68");
    unsent.send_error = "Порт не принимает данные";
    unsent.outcome = Outcome::send_error;
    const std::string text = format_text_record(unsent, "\n");
    EXPECT_EQ(text.substr(text.rfind("[")),
              "[2026-12-16T09:00:00.125+00:00] Ошибка отправки: Порт не принимает данные\n");
}

TEST_F(CycleRecordTest, ValuesInTheirColumnsAsTheWindowWritesThem) {
    struct Row {
        std::uint8_t service;
        const char* reply;
        std::map<std::string, std::string> values;
    };
    const std::vector<Row> rows = {
        {100, "01 02 03 04 64 39 30 00 00 2B 02", {{"flow_l_h", "1234.5"}, {"direction", "1"}}},
        {100,
         "01 02 03 04 64 FF FF FF FF 2D cs",
         {{"flow_l_h", "429496729.5"}, {"direction", "-1"}}},
        {101,
         "01 02 03 04 65 05 00 00 00 00 00 82 00 00 00 00 00 F6",
         {{"volume_pos_l", "0.05"}, {"volume_neg_l", "1.30"}, {"volume_total_l", "-1.25"}}},
        // Service 99's density is two bytes or three: here 6F is the checksum of a frame
        // with a 2-byte density, not the density's high byte.
        {99, "01 02 03 04 63 19 00 E6 03 6F", {{"temperature_c", "25"}, {"density_kg_m3", "998"}}},
        {99,
         "01 02 03 04 63 19 00 E6 03 6F cs",
         {{"temperature_c", "25"}, {"density_kg_m3", "7275494"}}},
        {11,
         "01 02 03 04 0B 10 0E 00 00 CD 5F 01 00 00 00 00 00 00 A3 02 00 05",
         {{"interval_s", "3600"},
          {"operating_time_s", "90061"},
          {"power_failure_s", "0"},
          {"errors_s", "172800"}}},
        {1, "01 02 03 04 01 09 02 01 07 03 0E 00 2F", {{"software_version", "217.00.3.14"}}},
        {0, "01 02 03 04 00 cs", {{"sku", "3"}, {"adr", "4"}}},
        {252, "01 02 03 04 FC 20 26", {{"cw2", "32"}, {"universal_address", "1"}}},
        {252, "01 02 03 04 FC DF cs", {{"cw2", "223"}, {"universal_address", "0"}}},
        {2, "01 02 03 04 02 cs", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.reply);
        const CycleRecord r = received(row.service, row.reply);
        auto expected = row.values;
        expected["time"] = "2026-12-16T09:00:00.125+00:00";
        expected["service"] = std::to_string(row.service);
        expected["outcome"] = "ok";
        expected["request_hex"] =
            format_raw_line("", build_request(row.service, pairs())).substr(1);
        expected["reply_hex"] = format_raw_line("", frames_hex(row.reply)).substr(1);
        expected["stray_bytes"] = "0";
        expected["checksum"] = "ok";
        EXPECT_EQ(fields(r), expected);
    }
    // No values from a reply that was not decoded; the system's words in "error".
    const auto port = fields(failed(ReadOutcome::Kind::port_error, "Input/output error"));
    EXPECT_EQ(port.at("outcome"), "port_error");
    EXPECT_EQ(port.at("error"), "Input/output error");
    EXPECT_EQ(port.count("reply_hex"), 0u);
    EXPECT_EQ(port.count("flow_l_h"), 0u);

    // Only a reply that answers its request gives values: another device's reply names the
    // reason and leaves every value column empty, though it decodes.
    const auto other = fields(received(100, "01 02 05 07 64 39 30 00 00 2B cs"));
    EXPECT_EQ(other.at("outcome"), "other_device");
    EXPECT_EQ(other.at("reply_hex"), "01 02 05 07 64 39 30 00 00 2B 07");
    EXPECT_EQ(other.at("error"), "a reply from the device 5:7 (Sku:Adr); the request went to 3:4");
    EXPECT_EQ(other.count("flow_l_h"), 0u);
    const auto stale =
        fields(received(100, "01 02 03 04 65 05 00 00 00 00 00 82 00 00 00 00 00 F6"));
    EXPECT_EQ(stale.at("error"), "a reply of service 101 to a request of service 100");
    EXPECT_EQ(stale.count("volume_total_l") + stale.count("flow_l_h"), 0u);
    // An echo is marked, and the reply column holds the reply alone.
    const auto echoed = fields(received(100, "03 04 01 02 64 6E 01 02 03 04 64 39 30 00 00 2B 02"));
    EXPECT_EQ(echoed.at("echo"), "1");
    EXPECT_EQ(echoed.at("reply_hex"), "01 02 03 04 64 39 30 00 00 2B 02");
    EXPECT_EQ(echoed.at("flow_l_h"), "1234.5");
}

TEST_F(CycleRecordTest, TextSaysWhyAReplyIsNotCounted) {
    const std::string text =
        format_text_record(received(100, "01 02 05 07 64 39 30 00 00 2B cs"), "\n");
    // The window's lines show what came, decoded; one line of our own follows.
    EXPECT_NE(text.find("ZV -> PC: 01 02 05 07 64 39 30 00 00 2B 07\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.rfind("[")),
              "[2026-12-16T09:00:00.225+00:00] qvt-poll: not counted, other_device: a reply from "
              "the device 5:7 (Sku:Adr); the request went to 3:4\n");
}

TEST_F(CycleRecordTest, CsvAndJsonlCarryTheSameColumns) {
    const std::string header = csv_header("\n");
    EXPECT_EQ(header,
              "time,service,outcome,request_hex,reply_hex,echo,flow_l_h,direction,volume_pos_l,"
              "volume_neg_l,volume_total_l,temperature_c,density_kg_m3,interval_s,"
              "operating_time_s,power_failure_s,errors_s,software_version,sku,adr,cw2,"
              "universal_address,port,device,error,stray_bytes,checksum\n");

    const CycleRecord flow = received(100, "01 02 03 04 64 39 30 00 00 2B 02");
    EXPECT_EQ(
        format_csv_record(flow, "\r\n"),
        "2026-12-16T09:00:00.125+00:00,100,ok,03 04 01 02 64 6E,01 02 03 04 64 39 30 00 00 2B 02,"
        ",1234.5,1,,,,,,,,,,,,,,,,,,0,ok\r\n");
    EXPECT_EQ(
        format_jsonl_record(flow, "\n"),
        "{\"time\":\"2026-12-16T09:00:00.125+00:00\",\"service\":100,\"outcome\":\"ok\","
        "\"request_hex\":\"03 04 01 02 64 6E\","
        "\"reply_hex\":\"01 02 03 04 64 39 30 00 00 2B 02\",\"echo\":null,\"flow_l_h\":1234.5,"
        "\"direction\":1,\"volume_pos_l\":null,\"volume_neg_l\":null,"
        "\"volume_total_l\":null,\"temperature_c\":null,\"density_kg_m3\":null,"
        "\"interval_s\":null,\"operating_time_s\":null,\"power_failure_s\":null,"
        "\"errors_s\":null,\"software_version\":null,\"sku\":null,\"adr\":null,"
        "\"cw2\":null,\"universal_address\":null,\"port\":null,\"device\":null,"
        "\"error\":null,\"stray_bytes\":0,\"checksum\":\"ok\"}\n");

    // Texts that would break a row or a string are quoted and escaped.
    const CycleRecord odd = failed(ReadOutcome::Kind::other_failure, "a, \"b\"\nc\\");
    const std::string csv = format_csv_record(odd, "\n");
    EXPECT_EQ(csv.substr(csv.rfind(",,,") + 2), ",\"a, \"\"b\"\"\nc\\\",,\n");
    const std::string json = format_jsonl_record(odd, "\n");
    EXPECT_NE(json.find("\"error\":\"a, \\\"b\\\"\\nc\\\\\","), std::string::npos) << json;
    EXPECT_EQ(json.find('\n'), json.size() - 1);
}

// The spreadsheet style: ';' between fields, a decimal comma in numbers alone, quoting that
// follows the separator, and the byte-order mark before the header; the standard style as it
// always was.
TEST_F(CycleRecordTest, CsvStylesTellSeparatorDecimalMarkAndQuoting) {
    struct Row {
        std::string_view value;
        bool numeric;
        std::string standard;
        std::string spreadsheet;
    };
    const std::vector<Row> rows = {
        {"1234.5", true, "1234.5", "1234,5"},
        {"-0.125", true, "-0.125", "-0,125"},
        {"100", true, "100", "100"},
        {"", true, "", ""},
        // Texts keep their points and commas; the separator of the style is what is quoted.
        {"217.00.3.14", false, "217.00.3.14", "217.00.3.14"},
        {"2026-12-16T09:00:00.125+00:00", false, "2026-12-16T09:00:00.125+00:00",
         "2026-12-16T09:00:00.125+00:00"},
        {"a, b", false, "\"a, b\"", "a, b"},
        {"a; b", false, "a; b", "\"a; b\""},
        {"say \"x\"", false, "\"say \"\"x\"\"\"", "\"say \"\"x\"\"\""},
        {"two\nlines", false, "\"two\nlines\"", "\"two\nlines\""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        auto written = [&](const CsvStyle& style) {
            return row.numeric ? csv_number(row.value, style) : csv_field(row.value, style);
        };
        EXPECT_EQ(written(kStandardCsv), row.standard);
        EXPECT_EQ(written(kSpreadsheetCsv), row.spreadsheet);
    }

    EXPECT_EQ(csv_header("\n", kSpreadsheetCsv).substr(0, 24), "\xEF\xBB\xBFtime;service;outcome;");
    EXPECT_EQ(csv_header("\n"), csv_header("\n", kStandardCsv));
    EXPECT_EQ(csv_header("\n").substr(0, 5), "time,");
    const CycleRecord flow = received(100, "01 02 03 04 64 39 30 00 00 2B 02");
    EXPECT_EQ(format_csv_record(flow, "\r\n", kSpreadsheetCsv),
              "2026-12-16T09:00:00.125+00:00;100;ok;03 04 01 02 64 6E;01 02 03 04 64 39 30 00 00 "
              "2B 02;;1234,5;1;;;;;;;;;;;;;;;;;;0;ok\r\n");
}

// The columns, the limits and the chart all read the one quantity table: each quantity is a
// column between the record's own, and the quantity that signs another is one of them.
TEST_F(CycleRecordTest, EachQuantityIsAColumnAndItsSignAQuantity) {
    const auto& columns = record_columns();
    ASSERT_EQ(columns.size(), 6 + quantities().size() + 5);
    for (std::size_t i = 0; i < quantities().size(); ++i) {
        const Quantity& q = quantities()[i];
        EXPECT_EQ(columns[6 + i], q.name);
        EXPECT_EQ(find_quantity(q.name), &q);
        if (!q.sign.empty()) {
            EXPECT_NE(find_quantity(q.sign), nullptr) << q.name;
        }
        if (q.panel != ChartPanel::none) {
            EXPECT_NE(q.plotted, nullptr) << q.name;
        }
    }
    EXPECT_EQ(find_quantity("flow"), nullptr);
    // A text that is a JSON string whatever bytes it holds: control characters escaped,
    // bytes that are not UTF-8 replaced.
    EXPECT_EQ(json_text(std::string("a\x01\xff\"", 4)), "\"a\\u0001\xEF\xBF\xBD\\\"\"");
}

}  // namespace
