// The message sink: what reaches the two areas and the log file, and log trouble after start-up.
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <filesystem>

#include "app_fixture.h"
#include "output/log_file.h"

namespace qvt::test {
namespace {

namespace fs = std::filesystem;

// Starting the application already writes to the log, so the text present after start() is kept as
// a baseline and tests compare what came later.
class MessageSinkTest : public AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        ports = {"/dev/ttyS0"};
        start();
        header_and_first_ = log_text();
    }
    // What the log file gained since start-up.
    std::string new_log_text() const { return log_text().substr(header_and_first_.size()); }
    // The baseline must remain the beginning of the file for new_log_text() to work; a test that
    // deletes the log has to read log_text() instead.
    std::string header_and_first_;
};

TEST_F(MessageSinkTest, MessagesReachTheOutputAreaAndTheLogFile) {
    struct Case {
        std::string message;
        std::vector<std::string> shown;  // new lines of the output area
        std::string logged;
    } cases[] = {
        {"Подключение установлено",
         {"Подключение установлено"},
         "[2026-03-04 05:06:07] Подключение установлено\n"},
        {"\n--- Отправка запроса сервиса 100 ---",
         {"", "--- Отправка запроса сервиса 100 ---"},
         "[2026-03-04 05:06:07] \n--- Отправка запроса сервиса 100 ---\n"},
        {"", {""}, "[2026-03-04 05:06:07] \n"},
        {"first\nsecond", {"first", "second"}, "[2026-03-04 05:06:07] first\nsecond\n"},
    };
    // The cases share one application and its areas, so each is judged by what it added since its
    // own `before` marks.
    for (const Case& c : cases) {
        const std::size_t before = output_lines().size();
        const std::string log_before = log_text();
        app().log_message(c.message);
        const auto lines = output_lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<long>(before), lines.end()),
                  c.shown)
            << c.message;
        // The time is put once before each message, not before each line: "first\nsecond" adds two
        // lines to the area, but one stamp to the file. The area shows no stamp.
        EXPECT_EQ(log_text().substr(log_before.size()), c.logged) << c.message;
    }
    EXPECT_TRUE(raw_lines().empty());
}

TEST_F(MessageSinkTest, RawLinesReachTheRawAreaAndTheLogFileOnly) {
    const std::size_t output_before = output_lines().size();
    // The byte 0x0A has to appear as the text "0A" and not break the line.
    app().log_raw_data("ZV -> PC:", std::vector<std::uint8_t>{0x00, 0x0A, 0xFF});
    app().log_raw_data("PC -> ZV:", std::vector<std::uint8_t>{});
    // With no bytes the label and its space remain, so the direction is still shown.
    EXPECT_EQ(raw_lines(), (std::vector<std::string>{"ZV -> PC: 00 0A FF", "PC -> ZV: "}));
    EXPECT_EQ(new_log_text(),
              "[2026-03-04 05:06:07] ZV -> PC: 00 0A FF\n[2026-03-04 05:06:07] PC -> ZV: \n");
    EXPECT_EQ(output_lines().size(), output_before);
}

TEST_F(MessageSinkTest, AppendsAfterWhateverTheOperatorTypedAtTheEnd) {
    QPlainTextEdit* area = app().output_area();
    area->moveCursor(QTextCursor::Start);
    area->insertPlainText("start ");  // the operator's caret is at the start
    // A second cursor on the same document types at the end without moving the widget's own caret,
    // which stays after "start ".
    QTextCursor end(area->document());
    end.movePosition(QTextCursor::End);
    end.insertText("typed");
    app().log_message("message");
    const auto lines = output_lines();
    // The typed text stands on the open last line with no break after it, so the message continues
    // that line. Appending at the caret would have put it after "start ".
    EXPECT_EQ(lines.back(), "typedmessage");
    EXPECT_EQ(lines.front().rfind("start ", 0), 0u);
    EXPECT_EQ(area->verticalScrollBar()->value(), area->verticalScrollBar()->maximum());
}

TEST_F(MessageSinkTest, UndoCannotTakeTheProgramsLinesOffTheScreen) {
    app().log_message("shown");
    app().log_raw_data("PC -> ZV:", std::vector<std::uint8_t>{1});
    for (QPlainTextEdit* area : {app().output_area(), app().raw_area()}) {
        EXPECT_FALSE(area->document()->isUndoAvailable());
        // Called although no undo is offered, to show that the lines stay even then.
        area->undo();
    }
    EXPECT_EQ(output_lines().back(), "shown");
    EXPECT_EQ(raw_lines().back(), "PC -> ZV: 01");
}

TEST_F(MessageSinkTest, OutputAreaScrollsToTheEnd) {
    for (int i = 0; i < 200; ++i) app().log_message("line " + std::to_string(i));
    QScrollBar* bar = app().output_area()->verticalScrollBar();
    // Without a range to scroll, the next check would hold trivially as 0 equal to 0.
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
}

TEST_F(MessageSinkTest, ALostLogDirectoryFailsTheAppendButTheLineIsShown) {
    // A relative path: SetUp made the temporary directory the current one.
    fs::remove_all("logs");
    // Called directly, so the exception comes straight to the test. The line must be in the area
    // all the same: a failing log may not hide a message.
    EXPECT_THROW(app().log_message("after removal"), LogError);
    EXPECT_EQ(output_lines().back(), "after removal");
    EXPECT_THROW(app().log_raw_data("PC -> ZV:", std::vector<std::uint8_t>{1}), LogError);
    EXPECT_EQ(raw_lines().back(), "PC -> ZV: 01");
}

TEST_F(MessageSinkTest, AnUnhandledLogFailureGoesToStandardErrorAndTheProgramGoesOn) {
    // With no ports the refresh has a message to log, and that append is the first to fail.
    ports.clear();
    fs::remove_all("logs");
    QPushButton* refresh = nullptr;
    for (auto* b : root_->findChildren<QPushButton*>())
        if (b->text() == "Обновить порты") refresh = b;
    // Stops the test here if the label has changed, before the null pointer is used.
    ASSERT_NE(refresh, nullptr);
    testing::internal::CaptureStderr();
    // Two failures follow from one press: the line about no ports is shown but cannot be logged,
    // then the line reporting that error is shown and cannot be logged either. The click must
    // still return normally.
    refresh->click();
    const std::string err = testing::internal::GetCapturedStderr();
    const auto lines = output_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "COM-порты не обнаружены");
    // rfind with position 0 tests for a prefix; the text after it is left open.
    EXPECT_EQ(lines.back().rfind("Ошибка при сканировании портов: ", 0), 0u) << lines.back();
    // Standard error has to name the log file, so that the operator can tell which file failed.
    EXPECT_NE(err.find(app().log_file_path()), std::string::npos) << err;
    // Still working: the next line is shown too.
    app().output_area()->clear();
    EXPECT_THROW(app().log_message("still here"), LogError);
    EXPECT_EQ(output_lines(), (std::vector<std::string>{"still here"}));
}

TEST_F(MessageSinkTest, ADeletedLogFileIsStartedAnewWithoutHeader) {
    // Only the file goes and its folder stays, so the append can create it again and does not
    // throw, unlike after the loss of "logs".
    fs::remove(app().log_file_path());
    app().log_message("after deletion");
    // Compares the whole file, so a header written again would fail the test.
    EXPECT_EQ(log_text(), "[2026-03-04 05:06:07] after deletion\n");
}

}  // namespace
}  // namespace qvt::test
