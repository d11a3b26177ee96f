/*
 * Lets a test be both the operator and the device on the line, within one thread. Presses go
 * through catch_dialogs, whose timer answers message boxes while the click is still blocked in
 * them; waiting is done by processing Qt events by hand; the device side uses the master end of a
 * pseudo-terminal. SetUp prepares a temporary directory and `env`, and start() builds the
 * application from them, so helpers that reach into app_ or root_ need start() first.
 */
#include "app_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "protocol/service_table.h"

namespace qvt::test {

std::tm fixed_time() {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    // Months count from 0, so 2 is March; years count from 1900, so tm_year is 126.
    t.tm_mon = 2;
    t.tm_mday = 4;
    t.tm_hour = 5;
    t.tm_min = 6;
    t.tm_sec = 7;
    t.tm_isdst = -1;
    return t;
}

std::vector<std::string> lines_of(const QPlainTextEdit* area) {
    std::vector<std::string> lines;
    std::istringstream in(area->toPlainText().toStdString());
    // A break ends a line and does not start another: "a\n\n" gives "a" and "", and an empty area
    // gives no lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps line breaks as they are in the file. A file that cannot be opened reads as
    // an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before the clock, so one that already holds returns true without
    // processing any event, even with a zero timeout.
    while (!done()) {
        if (timer.elapsed() > timeout.count()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents();
        ::usleep(1000);
    }
    return true;
}

// Has no condition to end it early, so it costs a test the full time.
void pump_for(std::chrono::milliseconds time) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < time.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        ::usleep(1000);
    }
}

// A modal box runs its own event loop inside `action`, so the code after the call cannot close it;
// the timer fires within that loop instead. Boxes shown one after another are each caught at a
// later tick. A modal window that is not a QMessageBox is left open, and `action` then stays
// blocked.
std::vector<CaughtDialog> catch_dialogs(const std::function<void()>& action) {
    std::vector<CaughtDialog> caught;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&caught] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            caught.push_back({box->windowTitle().toStdString(), box->text().toStdString(),
                              box->icon() == QMessageBox::Warning,
                              box->icon() == QMessageBox::Critical});
            box->accept();
        }
    });
    closer.start(5);
    action();
    return caught;
}

PtyDevice::PtyDevice() {
    int slave = -1;
    char name[256] = {};
    if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    // The program opens the terminal end by its path, as an operator would type it.
    ::close(slave);
    path_ = name;
}

PtyDevice::~PtyDevice() {
    close_master();
}

void PtyDevice::close_master() {
    if (master_ >= 0) ::close(master_);
    // Marks the end as closed, so that a test may close it early and the destructor does not close
    // a descriptor number that has since been reused.
    master_ = -1;
}

std::vector<std::uint8_t> PtyDevice::read(std::size_t count, std::chrono::milliseconds timeout) {
    std::vector<std::uint8_t> bytes;
    // One deadline for the whole call: if the first bytes of a 3000 ms wait come after 1000 ms,
    // the next poll gets about 2000 ms, not a fresh 3000.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (bytes.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{master_, POLLIN, 0};
        // A timeout or an error ends the loop, and what has arrived so far is returned, so the
        // caller must check the size.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        std::uint8_t buffer[256];
        // Takes whatever is waiting, up to the buffer's size, so the result can be longer than
        // `count`.
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) break;
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    return bytes;
}

void PtyDevice::write(const std::vector<std::uint8_t>& bytes) {
    // A partial write counts as a failure; the rest is not sent.
    if (::write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("write to pty master failed");
}

void AppTest::SetUp() {
    previous_dir_ = std::filesystem::current_path();
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char pattern[] = "/tmp/qvt-app-XXXXXX";
    work_dir_ = ::mkdtemp(pattern);
    // Relative paths, such as the "logs" folder, now fall inside the temporary directory.
    std::filesystem::current_path(work_dir_);
    env.os = {"Linux", "6.1.0-test"};
    env.clock = fixed_time;
    env.files = {'/', "\n"};
    // Reads `ports` at each call, so a test can change the list between two refreshes.
    env.enumerate_ports = [this] { return ports; };
}

void AppTest::TearDown() {
    // The application goes first, while the root widget it was given still exists.
    app_.reset();
    root_.reset();
    // Let reader tasks still sleeping find the application gone.
    pump_for(std::chrono::milliseconds(0));
    // Leaves the directory before it is removed.
    std::filesystem::current_path(previous_dir_);
    std::error_code ignored;
    // Gives back the owner's rights in case a test took them away; without them the removal could
    // fail.
    std::filesystem::permissions(work_dir_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(work_dir_, ignored);
}

MIRTAVEXProtocolApp& AppTest::start() {
    root_ = std::make_unique<QWidget>();
    app_ = std::make_unique<MIRTAVEXProtocolApp>(root_.get(), env);
    return *app_;
}

std::string AppTest::log_text() const {
    return read_file(app_->log_file_path());
}
std::vector<std::string> AppTest::output_lines() const {
    return lines_of(app_->output_area());
}
std::vector<std::string> AppTest::raw_lines() const {
    return lines_of(app_->raw_area());
}

std::vector<CaughtDialog> AppTest::connect_to(const std::string& port_name) {
    app_->port_selector()->setEditText(QString::fromStdString(port_name));
    return press_connect();
}

// The same button connects and disconnects, so what a press does depends on the current state.
std::vector<CaughtDialog> AppTest::press_connect() {
    return catch_dialogs([this] { app_->connect_button()->click(); });
}

std::vector<CaughtDialog> AppTest::press_service(std::uint8_t service_num) {
    for (const ServiceInfo& s : services) {
        if (s.number != service_num) continue;
        const QString label = QString::fromUtf8(s.label.data(), static_cast<int>(s.label.size()));
        // The button is found by its label from the service table. No match throws, so a missing
        // button cannot pass for a press that showed no dialogs.
        for (auto* button : root_->findChildren<QPushButton*>()) {
            if (button->text() == label) return catch_dialogs([button] { button->click(); });
        }
    }
    throw std::logic_error("no button for service " + std::to_string(service_num));
}

}  // namespace qvt::test
