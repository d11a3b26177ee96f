// The lines of one request cycle as the window and qvt-poll show them, without a window.
#include "session/request_cycle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvt {
namespace {

// Every line in the order shown, raw lines with their prefix.
struct Shown {
    std::vector<std::string> lines;
    // Both sinks capture this and append to the one vector, so raw and text lines keep their
    // relative order. The Shown must stay alive and in place for as long as a sink may be called.
    RawSink raw() {
        return [this](std::string_view prefix, std::span<const std::uint8_t> data) {
            lines.push_back(format_raw_line(prefix, data));
        };
    }
    LineSink line() {
        return [this](const std::string& text) { lines.push_back(text); };
    }
};

TEST(RequestCycleLines, ARequestShowsItsHeaderThenWhatWasSent) {
    Shown shown;
    const std::vector<std::uint8_t> frame{0x01, 0x01, 0x01, 0x01, 0x64, 0x68};
    show_request(100, frame, shown.raw(), shown.line());
    // The leading newline belongs to the header's own string, so a request gives two entries, not
    // three.
    EXPECT_EQ(shown.lines, (std::vector<std::string>{"\n--- Отправка запроса сервиса 100 ---",
                                                     "PC -> ZV: 01 01 01 01 64 68"}));
}

TEST(RequestCycleLines, AReceivedReplyShowsItsRawLineThenItsDecoding) {
    Shown shown;
    ReadOutcome outcome;
    outcome.kind = ReadOutcome::Kind::received;
    outcome.bytes = {0x01, 0x01, 0x01, 0x01, 0x02};
    show_read_outcome(outcome, shown.raw(), shown.line());
    // The whole vector is compared, so the raw line must come first and nothing may follow the
    // four decoded lines. The 2 in the heading matches the last byte received.
    EXPECT_EQ(shown.lines, (std::vector<std::string>{
                               "ZV -> PC: 01 01 01 01 02", "Ответ сервиса 2:", "  SPC: 1, APC: 1",
                               "  Sku: 1, Adr: 1", "  Сброс объема выполнен"}));
}

TEST(RequestCycleLines, EveryOtherOutcomeIsOneMessageLine) {
    struct Case {
        ReadOutcome::Kind kind;
        const char* error;
        const char* line;
    };
    // The first two kinds have fixed texts and leave error empty. The last two append error to
    // prefixes that differ, so a port error stays distinguishable from another failure.
    const Case cases[] = {
        {ReadOutcome::Kind::nothing_received, "", "Ответ не получен (таймаут)"},
        {ReadOutcome::Kind::port_not_open, "", "Порт не открыт"},
        {ReadOutcome::Kind::port_error, "Input/output error",
         "Ошибка чтения из порта: Input/output error"},
        {ReadOutcome::Kind::other_failure, "bad_alloc", "Ошибка чтения: bad_alloc"},
    };
    for (const Case& c : cases) {
        // A fresh Shown for each case keeps earlier lines out, so equality with a one-element
        // vector also proves that no raw line was shown.
        Shown shown;
        ReadOutcome outcome;
        outcome.kind = c.kind;
        outcome.error = c.error;
        show_read_outcome(outcome, shown.raw(), shown.line());
        EXPECT_EQ(shown.lines, std::vector<std::string>{c.line});
        EXPECT_EQ(outcome_message(outcome), c.line);
    }
}

TEST(RequestCycleLines, FailureTextsCarryTheErrorAfterTheirPrefix) {
    // The error is appended whole, even when it holds a colon of its own.
    EXPECT_EQ(send_failure_message("Sku: значение 256 вне диапазона 0..255"),
              "Ошибка отправки: Sku: значение 256 вне диапазона 0..255");
    EXPECT_EQ(read_failure_message("x"), "Ошибка чтения: x");
}

}  // namespace
}  // namespace qvt
