// What the widget tests share: a temporary working directory, an application object with
// a scripted environment, modal dialogs caught and read, and pseudo-terminal devices.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "app/mirtavex_protocol_app.h"

namespace qvt::test {

// 2026-03-04 05:06:07 local time.
std::tm fixed_time();

// Every line of a plain-text area, the last (empty) line after the final break dropped.
std::vector<std::string> lines_of(const class QPlainTextEdit* area);
std::string read_file(const std::filesystem::path& path);

// Processes events until `done` holds or `timeout` passes; true when it holds.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Processes events for the given time.
void pump_for(std::chrono::milliseconds time);

struct CaughtDialog {
    std::string title;
    std::string text;
    bool warning = false;
    bool critical = false;
};

// Runs `action`, closing every modal message box it opens; returns what they showed.
std::vector<CaughtDialog> catch_dialogs(const std::function<void()>& action);

// The device end of a pseudo-terminal; the terminal end's path goes into the selector.
class PtyDevice {
  public:
    PtyDevice();
    ~PtyDevice();
    const std::string& path() const { return path_; }
    int master() const { return master_; }
    // Bytes the program wrote, waiting up to `timeout` for at least `count`.
    std::vector<std::uint8_t> read(std::size_t count,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(3));
    void write(const std::vector<std::uint8_t>& bytes);
    void close_master();

  private:
    int master_ = -1;
    std::string path_;
};

class AppTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The environment start() uses; change it before start().
    AppEnvironment env;
    std::vector<std::string> ports;  // what the enumeration reports

    MIRTAVEXProtocolApp& start();
    MIRTAVEXProtocolApp& app() { return *app_; }
    std::string log_text() const;
    std::vector<std::string> output_lines() const;
    std::vector<std::string> raw_lines() const;

    // Types the port name and presses the connect button; returns the dialogs shown.
    std::vector<CaughtDialog> connect_to(const std::string& port_name);
    std::vector<CaughtDialog> press_connect();
    std::vector<CaughtDialog> press_service(std::uint8_t service_num);

    std::filesystem::path previous_dir_;
    std::filesystem::path work_dir_;
    std::unique_ptr<QWidget> root_;
    std::unique_ptr<MIRTAVEXProtocolApp> app_;
};

}  // namespace qvt::test
