// A polling run's records in each format: the window's lines with timestamps (text), a csv
// row, a JSON object; all three from the same decoded values. Also the scan's records, and
// the one way a field is quoted in csv and a text written in JSON.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "polling/cycle_record.h"
#include "polling/scan.h"

namespace qvt::poll {

enum class Format { text, csv, jsonl };

// How a csv file is written. The standard style: ',' between fields, numbers with a decimal
// point, no byte-order mark. The spreadsheet style is what a spreadsheet set to a locale with
// a decimal comma (Russian, German, ...) opens as columns of numbers: ';' between fields, a
// decimal comma in the numeric columns (texts, times and hex stay as they are), and the
// UTF-8 byte-order mark first, so the file is not read in the system's 8-bit code page.
struct CsvStyle {
    char separator = ',';
    char decimal_mark = '.';
    bool byte_order_mark = false;
};
inline constexpr CsvStyle kStandardCsv{};
inline constexpr CsvStyle kSpreadsheetCsv{';', ',', true};

// What a csv file starts with: the byte-order mark of the style, if any.
std::string_view csv_file_start(const CsvStyle& style);

// The columns of csv and the keys of jsonl, in order: the record's own (time ... echo), each
// quantity's (records/quantities.h), then port, device, error, stray_bytes, checksum.
const std::vector<std::string_view>& record_columns();

// Each value as plain text, empty where the record gives none; `numeric` tells the JSON
// writer which ones are numbers.
struct RecordField {
    std::string_view name;
    std::string value;
    bool present = false;
    bool numeric = false;
};
std::vector<RecordField> record_fields(const CycleRecord& record);

// The record's error column: why a reply that came is not the answer, else the read's or
// the write's failure; empty when there is none.
std::string record_error(const CycleRecord& record);

// The complete text of one record in a format, line endings included. The window's lines
// are each prefixed "[2026-12-16T14:05:30.125+03:00] "; a reply that came but is not counted
// is followed by one line saying why. With `with_device` (a run of several devices) each line
// names the device after its time: "[2026-12-16T14:05:30.125+03:00] [/dev/ttyUSB0 1:2] ".
std::string format_text_record(const CycleRecord& record, std::string_view eol,
                               bool with_device = false);
// The header row, after the style's start of the file.
std::string csv_header(std::string_view eol, const CsvStyle& style = kStandardCsv);
std::string format_csv_record(const CycleRecord& record, std::string_view eol,
                              const CsvStyle& style = kStandardCsv);
std::string format_jsonl_record(const CycleRecord& record, std::string_view eol);
// The record in `format` (`style` for csv).
std::string format_record(const CycleRecord& record, Format format, std::string_view eol,
                          bool with_device, const CsvStyle& style = kStandardCsv);

// The scan's records: one per meter found.
std::string scan_csv_header(std::string_view eol, const CsvStyle& style = kStandardCsv);
std::string format_scan_hit(const ScanHit& hit, const std::string& port, Format format,
                            std::string_view eol, const CsvStyle& style = kStandardCsv);

// A csv field: as it is, or quoted with its quotes doubled when it holds the style's
// separator, a quote or a line break.
std::string csv_field(std::string_view value, const CsvStyle& style = kStandardCsv);
// A number of a numeric column ("-1234.5") with the style's decimal mark.
std::string csv_number(std::string_view value, const CsvStyle& style = kStandardCsv);

// A JSON string literal of `value` (UTF-8; control characters escaped).
std::string json_text(std::string_view value);

}  // namespace qvt::poll
