// The stand window: the operator's bench. Set-up (ports, meters found by a scan or typed,
// the reference, the plan, serial numbers from a barcode scanner), the run (a tile per meter,
// the valve and typed volumes asked in a banner, a live chart, Stop), the results (the
// certificates opened and printed) and each meter's history. The verification itself runs on
// a worker thread through the verification's libraries; the window never waits for the line.
#pragma once

#include <QMainWindow>
#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QSettings;

namespace qvt::stand_app {

struct StandEnvironment {
    QSettings* settings = nullptr;  // the operator's last choices; none: nothing remembered
    // The system's serial ports (the window orders them as the service window does).
    std::function<std::vector<std::string>()> ports;
    QString default_database;      // the results' file when none was chosen
    QString default_certificates;  // the certificates' folder when none was chosen
    // A question with Yes and No (Stop, starting despite warnings); Yes is true.
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> confirm;
    // Opens a certificate in the system's browser; false when that failed.
    std::function<bool(const QString& path)> open_file;
    // Prints a certificate through the print dialog; returns what to tell the operator.
    std::function<QString(QWidget* parent, const QString& path)> print;
    // A file or folder chosen in the system's dialog (empty: cancelled).
    std::function<QString(QWidget* parent, const QString& title, bool folder)> choose_file;
};

// The environment of the real program: the system's ports, dialogs and browser.
StandEnvironment system_environment(QSettings* settings);

class StandWindow : public QMainWindow {
  public:
    explicit StandWindow(StandEnvironment environment, QWidget* parent = nullptr);
    ~StandWindow() override;

    // Whether a scan or a run is going on.
    bool busy() const;

    // How long a close waits for a run to end after it was asked to stop.
    static constexpr int kCloseWaitMs = 5000;
    // Whether a run's thread had not ended by then and was left running: the program should
    // end without waiting for it (std::_Exit after the event loop), its run aborted in the
    // store at the next opening and shown aborted in every history at once.
    bool left_work_running() const;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvt::stand_app
