// How a failure of the port is told: by its code and kind, never by searching its text.
#include "session/connection_texts.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace qvt {
namespace {

// In both calls the code and the text disagree: a permission_denied code with the text "anything"
// counts as denied, a no_such_file_or_directory code with the text "Permission denied" does not. A
// check that searched what() would fail both expectations.
TEST(PortFailureTexts, AccessIsJudgedByTheSystemsCode) {
    // std::make_error_code gives these codes the generic category, so access_denied has to
    // recognise them in that category too.
    const auto code = [](std::errc e) { return std::make_error_code(e); };
    EXPECT_TRUE(access_denied(PortError(code(std::errc::permission_denied), "anything")));
    EXPECT_FALSE(
        access_denied(PortError(code(std::errc::no_such_file_or_directory), "Permission denied")));
}

TEST(PortFailureTexts, TheFacilitySpeaksEnglishAndTheWindowRussian) {
    using Kind = SerialFailure::Kind;
    struct Case {
        Kind kind;
        long value;
        const char* english;
        const char* window;
    };
    // Only the three kinds whose texts end in a number carry a value: 4801, 9 and 3 must appear
    // after the colon in both languages. The other kinds pass 0, which must show in neither text.
    const Case cases[] = {
        {Kind::zero_in_name, 0, "the port name holds a zero byte",
         "Имя порта содержит нулевой символ"},
        {Kind::name_not_utf8, 0, "the port name is not UTF-8", "Имя порта не в кодировке UTF-8"},
        {Kind::baud_rate, 4801, "unsupported baud rate: 4801",
         "Неподдерживаемая скорость порта: 4801"},
        {Kind::data_bits, 9, "unsupported number of data bits: 9",
         "Неподдерживаемое число битов данных: 9"},
        {Kind::stop_bits, 3, "unsupported number of stop bits: 3",
         "Неподдерживаемое число стоповых битов: 3"},
        {Kind::dsrdtr, 0, "DSR/DTR flow control is not supported",
         "Управление потоком DSR/DTR не поддерживается"},
        {Kind::settings_not_taken, 0, "the port did not take the line settings",
         "Порт не принял параметры линии"},
        {Kind::closed, 0, "the port is closed", "Порт закрыт"},
        {Kind::write_stalled, 0, "the port does not take data: the write timed out",
         "Порт не принимает данные: истекло время ожидания записи"},
        {Kind::not_responding, 0,
         "the port does not respond: its driver does not end the operation",
         "Порт не отвечает: драйвер не завершает операцию"},
    };
    for (const Case& c : cases) {
        // One failure object feeds both checks: what() stays English, and the window's text is
        // obtained from the same exception, so neither language replaces the other.
        const SerialFailure failure(c.kind, c.value);
        EXPECT_EQ(std::string(failure.what()), c.english);
        EXPECT_EQ(window_failure_text(failure), c.window);
    }
    // Anything else is told in its own words.
    EXPECT_EQ(window_failure_text(std::runtime_error("порт не открыт")), "порт не открыт");
}

}  // namespace
}  // namespace qvt
