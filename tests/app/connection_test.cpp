// Connecting and disconnecting: dialogs, states, texts, and the line settings on a real terminal.
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <QComboBox>
#include <QPushButton>
#include <fstream>

#include "app_fixture.h"
#include "session/connection_texts.h"
#include "support/translated_locale.h"

namespace qvt::test {
namespace {

class ConnectionTest : public AppTest {
  protected:
    void SetUp() override {
        AppTest::SetUp();
        ports = {"/dev/ttyS0"};
        start();
        output_before_ = output_lines();
        log_before_ = log_text();
    }
    void expect_nothing_but_a_dialog_changed() {
        EXPECT_FALSE(app().connected());
        EXPECT_EQ(app().connect_button()->text().toStdString(), "Подключить");
        EXPECT_EQ(app().status_var(), "Готов к работе | ОС: Linux 6.1.0-test");
        EXPECT_EQ(output_lines(), output_before_);
        EXPECT_EQ(log_text(), log_before_);
    }
    std::vector<std::string> output_before_;
    std::string log_before_;
};

TEST_F(ConnectionTest, EmptySelectorAsksForAPort) {
    const auto dialogs = connect_to("");
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Ошибка");
    EXPECT_EQ(dialogs[0].text, "Выберите COM-порт");
    EXPECT_TRUE(dialogs[0].critical);
    expect_nothing_but_a_dialog_changed();
    EXPECT_EQ(app().port_state()->ser, nullptr);
}

TEST_F(ConnectionTest, OpenFailuresShowTheSystemsReason) {
    std::ofstream("plain-file") << "not a terminal";
    const struct {
        std::string port;
        std::string text;
    } cases[] = {
        {"   ", "Ошибка подключения: No such file or directory"},  // spaces go unchanged
        {"/dev/ttyUSB97", "Ошибка подключения: No such file or directory"},
        {"plain-file", "Ошибка подключения: Inappropriate ioctl for device"},
    };
    for (const auto& c : cases) {
        const auto dialogs = connect_to(c.port);
        ASSERT_EQ(dialogs.size(), 1u) << c.port;
        EXPECT_EQ(dialogs[0].title, "Ошибка подключения");
        EXPECT_EQ(dialogs[0].text, c.text) << "port '" << c.port << "'";
        EXPECT_TRUE(dialogs[0].critical);
        expect_nothing_but_a_dialog_changed();
    }
}

// Root is refused nothing: for as long as it lives, the process acts as "nobody" (its
// saved user stays root, so it can return). Any other user needs no such step.
class ActingAsNobody {
  public:
    ActingAsNobody() {
        if (::geteuid() != 0) return;
        if (::seteuid(65534) != 0) throw std::runtime_error("seteuid(nobody) failed");
        switched_ = true;
    }
    ~ActingAsNobody() {
        if (switched_ && ::seteuid(0) != 0) std::abort();  // the rest of the run needs root
    }
    ActingAsNobody(const ActingAsNobody&) = delete;
    ActingAsNobody& operator=(const ActingAsNobody&) = delete;

  private:
    bool switched_ = false;
};

// On a Russian desktop the window's toolkit puts the process in the Russian locale at
// start-up (setlocale from LANG, as here); the refusal still gets the hint.
TEST_F(ConnectionTest, ARefusedPortGetsTheLinuxHintUnderARussianLocale) {
    TranslatedLocale russian;
    if (!russian.unavailable().empty()) GTEST_SKIP() << russian.unavailable();
    PtyDevice device;
    // Only root may open it; as root's "nobody", or as its own owner with no bits left.
    ASSERT_EQ(::chmod(device.path().c_str(), ::geteuid() == 0 ? 0600 : 0000), 0);
    std::vector<CaughtDialog> dialogs;
    {
        ActingAsNobody nobody;
        dialogs = connect_to(device.path());
    }
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].title, "Ошибка подключения");
    EXPECT_EQ(dialogs[0].text,
              "Ошибка подключения: Permission denied\n\n"
              "На Linux могут потребоваться права доступа.\n"
              "Попробуйте команду: sudo chmod 666 /dev/ttyUSB0");
    expect_nothing_but_a_dialog_changed();
}

TEST(ConnectionDialogText, PermissionHintOnlyOnLinuxAndOnlyForARefusal) {
    const std::string hint =
        "\n\nНа Linux могут потребоваться права доступа.\n"
        "Попробуйте команду: sudo chmod 666 /dev/ttyUSB0";
    EXPECT_EQ(port_error_dialog_text(true, "Permission denied", true),
              "Ошибка подключения: Permission denied" + hint);
    // Decided by the failure's code: the text is only shown.
    EXPECT_EQ(port_error_dialog_text(true, "Keine Berechtigung", true),
              "Ошибка подключения: Keine Berechtigung" + hint);
    EXPECT_EQ(port_error_dialog_text(false, "Permission denied", true),
              "Ошибка подключения: Permission denied");
    EXPECT_EQ(port_error_dialog_text(true, "Permission denied", false),
              "Ошибка подключения: Permission denied");
    EXPECT_EQ(port_error_dialog_text(true, "No such file or directory", false),
              "Ошибка подключения: No such file or directory");
    EXPECT_EQ(connect_failure_dialog_text("boom"), "Не удалось подключиться: boom");
}

TEST_F(ConnectionTest, ConnectSetsTheLineAndDisconnectKeepsTheClosedHandle) {
    PtyDevice device;
    EXPECT_TRUE(connect_to(device.path()).empty());
    EXPECT_TRUE(app().connected());
    EXPECT_EQ(app().connect_button()->text().toStdString(), "Отключить");
    EXPECT_EQ(app().status_var(), "Подключено к " + device.path());
    EXPECT_EQ(output_lines().back(), "Подключение установлено");
    EXPECT_EQ(log_text(), log_before_ + "[2026-03-04 05:06:07] Подключение установлено\n");

    // Both ends of a pseudo-terminal share one set of line settings.
    termios tio{};
    ASSERT_EQ(tcgetattr(device.master(), &tio), 0);
    EXPECT_EQ(cfgetispeed(&tio), B4800);
    EXPECT_EQ(cfgetospeed(&tio), B4800);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (CSTOPB | PARENB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);

    SerialPort* handle = app().port_state()->ser.get();
    EXPECT_TRUE(press_connect().empty());
    EXPECT_FALSE(app().connected());
    EXPECT_EQ(app().connect_button()->text().toStdString(), "Подключить");
    EXPECT_EQ(app().status_var(), "Отключено");
    EXPECT_EQ(output_lines().back(), "Подключение закрыто");
    EXPECT_EQ(app().port_state()->ser.get(), handle);
    EXPECT_FALSE(handle->is_open());

    // A failed connect leaves the closed handle where it is.
    EXPECT_EQ(connect_to("/dev/ttyUSB97").size(), 1u);
    EXPECT_EQ(app().port_state()->ser.get(), handle);
    EXPECT_EQ(app().status_var(), "Отключено");
}

TEST_F(ConnectionTest, ConnectAgainOnAnotherTerminal) {
    PtyDevice first, second;
    connect_to(first.path());
    press_connect();
    EXPECT_TRUE(connect_to(second.path()).empty());
    EXPECT_TRUE(app().connected());
    EXPECT_EQ(app().status_var(), "Подключено к " + second.path());
    EXPECT_TRUE(app().port_state()->ser->is_open());
    // The new handle talks to the second device.
    EXPECT_TRUE(press_service(100).empty());
    EXPECT_EQ(second.read(6), (std::vector<std::uint8_t>{1, 1, 1, 1, 100, 104}));
}

TEST_F(ConnectionTest, RefreshWhileConnectedChangesOnlyTheSelector) {
    PtyDevice device;
    connect_to(device.path());
    ports = {"/dev/ttyUSB1", "/dev/ttyUSB0"};
    QPushButton* refresh = nullptr;
    for (auto* b : root_->findChildren<QPushButton*>())
        if (b->text() == "Обновить порты") refresh = b;
    refresh->click();
    EXPECT_EQ(app().port_var(), "/dev/ttyUSB0");
    EXPECT_TRUE(app().connected());
    EXPECT_EQ(app().status_var(), "Подключено к " + device.path());
    EXPECT_TRUE(app().port_state()->ser->is_open());
    // The next press closes the port that is open, whatever the selector shows.
    EXPECT_TRUE(press_connect().empty());
    EXPECT_FALSE(app().port_state()->ser->is_open());
    EXPECT_EQ(app().status_var(), "Отключено");
}

}  // namespace
}  // namespace qvt::test
