// One press of a service button: the frame on the wire, the raw lines, the decoded reply,
// and the ways a cycle can go wrong.
#include <QLineEdit>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <thread>

#include "app_fixture.h"

namespace qvt::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Lines = std::vector<std::string>;
// Expected in front of each log entry. One fixed second serves a whole test, so the comparisons
// hold only while the fixture's clock stands still.
const std::string kStamp = "[2026-03-04 05:06:07] ";

// Runs each test against a connected window whose port is a pseudo-terminal held by the test.
// Marks taken after connecting let new_output(), new_raw() and new_log() leave out what start-up
// and connecting wrote; a test that wants a fresh view in mid-course moves the marks itself.
class RequestCycleTest : public AppTest {
  protected:
    // The port list is set before start(), because start-up already scans it. The marks come last,
    // so that the messages about the log file and the connection stay in front of them.
    void SetUp() override {
        AppTest::SetUp();
        ports = {"/dev/ttyS0"};
        start();
        connect_to(device_.path());
        // A fatal failure in SetUp makes googletest skip the test body, so no test presses buttons
        // on an unconnected window.
        ASSERT_TRUE(app().connected());
        output_mark_ = output_lines().size();
        raw_mark_ = raw_lines().size();
        log_mark_ = log_text().size();
    }
    // The areas must only grow between taking a mark and calling this: with fewer lines than the
    // mark, the start iterator would lie past the end.
    Lines new_output() const {
        auto lines = output_lines();
        return Lines(lines.begin() + static_cast<long>(output_mark_), lines.end());
    }
    Lines new_raw() const {
        auto lines = raw_lines();
        return Lines(lines.begin() + static_cast<long>(raw_mark_), lines.end());
    }
    // This mark counts bytes, not lines. A log exactly as long as the mark gives an empty string;
    // a shorter one would make substr throw.
    std::string new_log() const { return log_text().substr(log_mark_); }
    // Returns as soon as the count is reached, so surplus lines may still be on their way. Tests
    // that compare the whole output therefore pump events a little longer first. Blank lines count
    // too.
    bool wait_for_output(std::size_t count) {
        return wait_until([&] { return new_output().size() >= count; });
    }
    void set_field(Field field, const char* text) { app().field_entry(field)->setText(text); }

    PtyDevice device_;
    // The first two count lines, the last one bytes.
    std::size_t output_mark_ = 0, raw_mark_ = 0, log_mark_ = 0;
};

// Sends the services one after another over the same connection, with the default field values,
// and checks the bytes on the wire, both text areas and the log for each.
TEST_F(RequestCycleTest, EveryServiceFrameRawLinesAndDecodedReply) {
    const struct Case {
        std::uint8_t service;
        // The last byte is the low byte of the sum of those before it. Service 252:
        // 01+01+01+01+FC+11+00 = 0x111, so 0x11 closes the frame. The 0x11 in front of 00 is the
        // default C, 17, and the 00 is the default W.
        Bytes request;
        // Replies name the PC first: 01 02 03 04 decodes to SPC 1, APC 2, Sku 3, Adr 4. Four
        // different values would expose a swapped pair.
        Bytes reply;
        // Numbers arrive low byte first. Service 100: 39 30 00 00 is 0x3039 = 12345, shown as
        // 1234.5, and 2B, the character '+', gives the positive direction. Service 11: CD 5F 01 00
        // is 90061 seconds, which is 86400 + 3661, hence "1 day, 1:01:01". Service 101: 15 CD 5B
        // 07 00 00 is 123456789, shown as 1234567.89.
        Lines decoded;
    } cases[] = {
        {0,
         {0x00, 0x00, 0x01, 0x01, 0x00, 0x02},
         {0x01, 0x01, 0x05, 0x07, 0x00, 0x00, 0x0E},
         {"Ответ сервиса 0:", "  SPC: 1, APC: 1", "  Sku: 5, Adr: 7",
          "  Идентифицировано устройство: Sku=5, Adr=7"}},
        {1,
         {0x01, 0x01, 0x01, 0x01, 0x01, 0x05},
         {0x01, 0x02, 0x03, 0x04, 0x01, 0x09, 0x02, 0x01, 0x07, 0x03, 0x0E, 0x00, 0x2F},
         {"Ответ сервиса 1:", "  SPC: 1, APC: 2", "  Sku: 3, Adr: 4",
          "  Поддерживаемые сервисы: [2, 1, 7, 3, 14, 0]", "  Версия ПО: 217.00.3.14"}},
        {2,
         {0x01, 0x01, 0x01, 0x01, 0x02, 0x06},
         {0x01, 0x02, 0x03, 0x04, 0x02, 0x0C},
         {"Ответ сервиса 2:", "  SPC: 1, APC: 2", "  Sku: 3, Adr: 4", "  Сброс объема выполнен"}},
        {11,
         {0x01, 0x01, 0x01, 0x01, 0x0B, 0x0F},
         {0x01, 0x02, 0x03, 0x04, 0x0B, 0x10, 0x0E, 0x00, 0x00, 0xCD, 0x5F,
          0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA3, 0x02, 0x00, 0x05},
         {"Ответ сервиса 11:", "  SPC: 1, APC: 2", "  Sku: 3, Adr: 4", "  Время работы:",
          "    Длительность интервала: 1:00:00", "    Время работы: 1 day, 1:01:01",
          "    Сбой питания: 0:00:00", "    Ошибки: 2 days, 0:00:00"}},
        {99,
         {0x01, 0x01, 0x01, 0x01, 0x63, 0x67},
         {0x01, 0x02, 0x03, 0x04, 0x63, 0x19, 0x00, 0xE6, 0x03},
         {"Ответ сервиса 99:", "  SPC: 1, APC: 2", "  Sku: 3, Adr: 4",
          "  Температура и плотность:", "    Температура: 25 °C", "    Плотность: 998 кг/м³"}},
        {100,
         {0x01, 0x01, 0x01, 0x01, 0x64, 0x68},
         {0x01, 0x02, 0x03, 0x04, 0x64, 0x39, 0x30, 0x00, 0x00, 0x2B, 0x02},
         {"Ответ сервиса 100:", "  SPC: 1, APC: 2", "  Sku: 3, Adr: 4",
          "  Мгновенный расход:", "    Расход: 1234.5 л/час", "    Направление: положительное"}},
        {101,
         {0x01, 0x01, 0x01, 0x01, 0x65, 0x69},
         {0x01, 0x02, 0x03, 0x04, 0x65, 0x15, 0xCD, 0x5B, 0x07, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00,
          0x00, 0x00, 0x9E},
         {"Ответ сервиса 101:", "  SPC: 1, APC: 2", "  Sku: 3, Adr: 4",
          "  Объем:", "    Положительный: 1234567.89 л", "    Отрицательный: 10.00 л",
          "    Суммарный: 1234557.89 л"}},
        {252,
         {0x01, 0x01, 0x01, 0x01, 0xFC, 0x11, 0x00, 0x11},
         {0x01, 0x02, 0x03, 0x04, 0xFC, 0x0A, 0x10},
         {"Ответ сервиса 252:", "  SPC: 1, APC: 2", "  Sku: 3, Adr: 4",
          "  Универсальный адрес: заблокирован", "  CW2: 0x0A"}},
    };
    // Puts a space before each byte, so the result joins straight onto the "PC -> ZV:" prefix:
    // {0x01, 0x64} becomes " 01 64".
    auto hex = [](const Bytes& bytes) {
        std::string text;
        // Room for a space, two digits and the terminating zero.
        char pair[4];
        for (auto b : bytes) {
            std::snprintf(pair, sizeof pair, " %02X", b);
            text += pair;
        }
        return text;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("service " + std::to_string(c.service));
        // The window is shared by all cases, so the marks move forward here; otherwise the lines
        // of earlier services would be compared again.
        output_mark_ = output_lines().size();
        raw_mark_ = raw_lines().size();
        log_mark_ = log_text().size();

        // press_service() returns the dialogs that came up, and a normal cycle shows none.
        EXPECT_TRUE(press_service(c.service).empty());
        // The request is taken off the wire before the reply goes out, which also leaves nothing
        // behind for the read of the next case.
        EXPECT_EQ(device_.read(c.request.size()), c.request);
        device_.write(c.reply);
        // The announcement is one message starting with a line break, so it fills two lines of the
        // output area, the first of them blank.
        Lines expected{"", "--- Отправка запроса сервиса " + std::to_string(c.service) + " ---"};
        expected.insert(expected.end(), c.decoded.begin(), c.decoded.end());
        ASSERT_TRUE(wait_for_output(expected.size()));
        pump_for(std::chrono::milliseconds(20));
        EXPECT_EQ(new_output(), expected);
        // The extra parentheses keep the commas inside the braces from splitting the macro's
        // arguments.
        EXPECT_EQ(new_raw(), (Lines{"PC -> ZV:" + hex(c.request), "ZV -> PC:" + hex(c.reply)}));

        // The log holds raw lines and decoded lines in the order they arose. The announcement is a
        // single entry, so its stamp stands before the line break and the "---" line itself has
        // none.
        std::string log = kStamp + "\n--- Отправка запроса сервиса " + std::to_string(c.service) +
                          " ---\n" + kStamp + "PC -> ZV:" + hex(c.request) + "\n" + kStamp +
                          "ZV -> PC:" + hex(c.reply) + "\n";
        for (const auto& line : c.decoded) log += kStamp + line + "\n";
        EXPECT_EQ(new_log(), log);
    }
}

// The device stays silent. The three lines waited for are the blank one, the announcement and the
// timeout.
TEST_F(RequestCycleTest, NoReplyWithinTheWindowIsATimeout) {
    press_service(100);
    ASSERT_TRUE(wait_for_output(3));
    pump_for(std::chrono::milliseconds(50));
    EXPECT_EQ(new_output(),
              (Lines{"", "--- Отправка запроса сервиса 100 ---", "Ответ не получен (таймаут)"}));
    // A timeout adds no "ZV -> PC" line to the raw area.
    EXPECT_EQ(new_raw(), (Lines{"PC -> ZV: 01 01 01 01 64 68"}));
    EXPECT_NE(new_log().find(kStamp + "Ответ не получен (таймаут)\n"), std::string::npos);
}

// Conversion comes before the announcement and the write: the error is the only new line, with no
// "---" line in front of it and nothing in the raw area.
TEST_F(RequestCycleTest, AFieldThatDoesNotConvertSendsNothing) {
    set_field(Field::sku, "abc");
    press_service(100);
    pump_for(
        std::chrono::milliseconds(300));  // a reader task, had one started, would have reported
    EXPECT_EQ(new_output(),
              (Lines{"Ошибка отправки: Sku: «abc» не является целым десятичным числом"}));
    EXPECT_TRUE(new_raw().empty());
    EXPECT_EQ(new_log(),
              kStamp + "Ошибка отправки: Sku: «abc» не является целым десятичным числом\n");
    EXPECT_TRUE(device_.read(1, std::chrono::milliseconds(100)).empty());

    // Service 0 reads neither Sku nor Adr.
    set_field(Field::adr, "");
    press_service(0);
    // Sku still holds "abc" here, yet the frame goes out with zeros in the first two places and
    // 01+01 = 02 as its sum.
    EXPECT_EQ(device_.read(6), (Bytes{0, 0, 1, 1, 0, 2}));
}

// 256 converts as an integer but is one more than a byte holds, so the message names the range,
// unlike the one for text that is no number.
TEST_F(RequestCycleTest, OutOfRangeValuesAreRefusedAfterEveryTextIsRead) {
    set_field(Field::c, "256");
    press_service(252);
    // Compared without waiting, since the refusal is shown before the press returns.
    EXPECT_EQ(new_output(), (Lines{"Ошибка отправки: C: значение 256 вне диапазона 0..255"}));
    EXPECT_TRUE(device_.read(1, std::chrono::milliseconds(100)).empty());
}

// The second button closes the port while the reader task is still waiting. On waking, the task
// reports a closed port and not a timeout, and its line comes after the one about the disconnect.
TEST_F(RequestCycleTest, DisconnectWithinTheWindowFindsThePortClosed) {
    press_service(100);
    press_connect();
    ASSERT_TRUE(wait_for_output(4));
    pump_for(std::chrono::milliseconds(50));
    EXPECT_EQ(new_output(), (Lines{"", "--- Отправка запроса сервиса 100 ---",
                                   "Подключение закрыто", "Порт не открыт"}));
}

TEST_F(RequestCycleTest, ALateReplyComesInFrontOfTheNext) {
    press_service(100);
    ASSERT_TRUE(wait_for_output(3));
    EXPECT_EQ(new_output().back(), "Ответ не получен (таймаут)");
    // Clears the unanswered request away, so that the next read of six bytes gets the request for
    // service 99.
    device_.read(6);
    const Bytes late{0x01, 0x01, 0x01, 0x01, 0x64, 0x39, 0x30, 0x00, 0x00, 0x2B, 0x02};
    // Sent after the timeout was reported, so no task is left to read it and the bytes stay in the
    // port until the next cycle.
    device_.write(late);

    output_mark_ = output_lines().size();
    raw_mark_ = raw_lines().size();
    press_service(99);
    device_.read(6);
    device_.write({0x01, 0x01, 0x01, 0x01, 0x63, 0x19, 0x00, 0xE6, 0x03});
    // Eight lines are the blank one, the announcement and the six of a service 100 reply, although
    // 99 was pressed: the fifth byte read is 0x64.
    ASSERT_TRUE(wait_for_output(8));
    pump_for(std::chrono::milliseconds(20));
    // Both replies in one read, decoded by the first five bytes.
    EXPECT_EQ(new_raw().back(),
              "ZV -> PC: 01 01 01 01 64 39 30 00 00 2B 02 01 01 01 01 63 19 00 E6 03");
    EXPECT_EQ(new_output()[2], "Ответ сервиса 100:");
    EXPECT_EQ(new_output().back(), "    Направление: положительное");
}

// Both tasks are waiting when the two replies arrive together. The first to wake reads all 14
// bytes and decodes the leading reply; the second finds nothing. That makes 4 announcement lines,
// 4 decoded ones and 1 timeout, the 9 waited for.
TEST_F(RequestCycleTest, TwoQuickPressesFirstTaskTakesBothRepliesSecondTimesOut) {
    press_service(0);
    press_service(0);
    device_.read(12);
    device_.write(
        {0x01, 0x01, 0x05, 0x07, 0x00, 0x00, 0x0E, 0x01, 0x01, 0x05, 0x07, 0x00, 0x00, 0x0E});
    ASSERT_TRUE(wait_for_output(9));
    pump_for(std::chrono::milliseconds(150));
    EXPECT_EQ(
        new_output(),
        (Lines{"", "--- Отправка запроса сервиса 0 ---", "", "--- Отправка запроса сервиса 0 ---",
               "Ответ сервиса 0:", "  SPC: 1, APC: 1", "  Sku: 5, Adr: 7",
               "  Идентифицировано устройство: Sku=5, Adr=7", "Ответ не получен (таймаут)"}));
}

// With the master end closed, writing to the terminal fails with an input/output error. The second
// press shows that the first failure did not close the port: it fails the same way and gives no
// "connect first" warning.
TEST_F(RequestCycleTest, ADeviceThatIsGoneFailsEachWriteAndStaysConnected) {
    device_.close_master();
    for (int press = 0; press < 2; ++press) {
        output_mark_ = output_lines().size();
        raw_mark_ = raw_lines().size();
        press_service(100);
        // Read straight after the press: the write fails on the GUI thread, so there is nothing to
        // wait for.
        const Lines out = new_output();
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[1], "--- Отправка запроса сервиса 100 ---");
        EXPECT_EQ(out[2], "Ошибка отправки: Input/output error");
        // The raw line appears although the write failed, because it is shown before the write is
        // tried.
        EXPECT_EQ(new_raw(), (Lines{"PC -> ZV: 01 01 01 01 64 68"}));
        EXPECT_TRUE(app().connected());
    }
    // No reader task was started.
    pump_for(std::chrono::milliseconds(250));
    // A reader task would have added a timeout line by now.
    EXPECT_EQ(new_output().size(), 3u);
}

TEST_F(RequestCycleTest, NotConnectedShowsOnlyTheWarning) {
    // The same button disconnects when a connection is open. The marks are taken afterwards, to
    // leave its "closed" line out.
    press_connect();
    output_mark_ = output_lines().size();
    log_mark_ = log_text().size();
    const auto dialogs = press_service(100);
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Предупреждение");
    EXPECT_EQ(dialogs[0].text, "Сначала подключитесь к устройству");
    EXPECT_TRUE(dialogs[0].warning);
    pump_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(new_output().empty());
    EXPECT_EQ(new_log(), "");
    EXPECT_TRUE(device_.read(1, std::chrono::milliseconds(50)).empty());
}

// A waiting task is not tied to the port its request went to: it reads whichever port is open when
// it wakes. The reply on the second device is one of service 2, and it is decoded as such although
// 100 was asked.
TEST_F(RequestCycleTest, ReconnectWithinTheWindowReadsTheNewPort) {
    press_service(100);
    press_connect();
    PtyDevice second;
    connect_to(second.path());
    second.write({0x01, 0x01, 0x01, 0x01, 0x02, 0x06});
    ASSERT_TRUE(wait_for_output(8));
    pump_for(std::chrono::milliseconds(20));
    EXPECT_EQ(new_output(),
              (Lines{"", "--- Отправка запроса сервиса 100 ---", "Подключение закрыто",
                     "Подключение установлено", "Ответ сервиса 2:", "  SPC: 1, APC: 1",
                     "  Sku: 1, Adr: 1", "  Сброс объема выполнен"}));
}

// While an outcome is being shown, the sink processes events: a press waiting there runs
// its own cycle on the spot, and an outcome handed over meanwhile waits for the first.
TEST_F(RequestCycleTest, APressDuringAnOutcomeRunsAtOnceOutcomesNeverNest) {
    QPushButton* button99 = nullptr;
    for (auto* b : root_->findChildren<QPushButton*>())
        if (b->text().startsWith("99 ")) button99 = b;
    ASSERT_NE(button99, nullptr);
    // The signal fires on each change of the document, so the flag lets the press happen once
    // only.
    bool pressed = false;
    QObject::connect(app().output_area()->document(), &QTextDocument::contentsChanged, [&] {
        if (pressed || !app().output_area()->toPlainText().contains("Ответ сервиса 100:")) return;
        pressed = true;
        // The reply to service 99 is waiting before its request goes out (the reply to 100
        // has been read by now), so however long the rest of this outcome takes to show,
        // the reader task of 99 finds it when it wakes.
        device_.write({0x01, 0x01, 0x01, 0x01, 0x63, 0x19, 0x00, 0xE6, 0x03});
        // Queued, so the click runs when events are next processed and not inside the document's
        // own change signal.
        QMetaObject::invokeMethod(button99, "click", Qt::QueuedConnection);
    });

    press_service(100);
    device_.read(6);
    device_.write({0x01, 0x01, 0x01, 0x01, 0x64, 0x39, 0x30, 0x00, 0x00, 0x2B, 0x02});
    ASSERT_TRUE(wait_until([&] { return pressed; }));
    EXPECT_EQ(device_.read(6), (Bytes{1, 1, 1, 1, 0x63, 0x67}));
    // Sixteen lines: two of announcement and six of reply for each service. The announcement of 99
    // lands right after the first line of 100's outcome, while 99's own outcome starts only when
    // 100's has ended.
    ASSERT_TRUE(wait_for_output(16));
    pump_for(std::chrono::milliseconds(20));
    EXPECT_EQ(new_output(),
              (Lines{"", "--- Отправка запроса сервиса 100 ---", "Ответ сервиса 100:", "",
                     "--- Отправка запроса сервиса 99 ---", "  SPC: 1, APC: 1", "  Sku: 1, Adr: 1",
                     "  Мгновенный расход:", "    Расход: 1234.5 л/час",
                     "    Направление: положительное", "Ответ сервиса 99:", "  SPC: 1, APC: 1",
                     "  Sku: 1, Adr: 1", "  Температура и плотность:", "    Температура: 25 °C",
                     "    Плотность: 998 кг/м³"}));
}

TEST_F(RequestCycleTest, AnOutcomeHandedOverDuringAnotherWaitsForItToEnd) {
    bool held = false;
    // Hold the GUI thread inside the first outcome long enough for the second reader
    // task to wake, read and hand its outcome over.
    QObject::connect(app().output_area()->document(), &QTextDocument::contentsChanged, [&] {
        if (held || !app().output_area()->toPlainText().contains("Ответ сервиса 100:")) return;
        held = true;
        // Sleeping here blocks the GUI thread, while the second reader task goes on in its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    press_service(100);
    device_.read(6);
    device_.write({0x01, 0x01, 0x01, 0x01, 0x64, 0x39, 0x30, 0x00, 0x00, 0x2B, 0x02});
    // Pressed while the first task still waits, so both announcements precede both outcomes. The
    // device never answers service 2, and its timeout must come after the last line of service
    // 100.
    press_service(2);
    device_.read(6);
    ASSERT_TRUE(wait_until([&] { return held; }));
    ASSERT_TRUE(wait_for_output(11));
    pump_for(std::chrono::milliseconds(20));
    EXPECT_EQ(new_output(),
              (Lines{"", "--- Отправка запроса сервиса 100 ---", "",
                     "--- Отправка запроса сервиса 2 ---", "Ответ сервиса 100:", "  SPC: 1, APC: 1",
                     "  Sku: 1, Adr: 1", "  Мгновенный расход:", "    Расход: 1234.5 л/час",
                     "    Направление: положительное", "Ответ не получен (таймаут)"}));
}

TEST_F(RequestCycleTest, ClosingTheWindowWithTasksInFlightHandsNothingOver) {
    for (int i = 0; i < 5; ++i) press_service(100);
    // A weak pointer, so that the test itself does not keep the port state alive and can watch the
    // last task release it.
    const std::weak_ptr<PortState> state = app().port_state();
    app_.reset();
    root_.reset();
    EXPECT_FALSE(state.expired());  // the sleeping tasks still co-own the port
    // The tasks wake, find the window gone, hand nothing over and let the port go.
    EXPECT_TRUE(wait_until([&] { return state.expired(); }));
}

}  // namespace
}  // namespace qvt::test
