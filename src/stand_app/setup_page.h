// The stand window's set-up page: the port and a scan of it, the meters (found or typed, the
// reference among them, their serials from a barcode scanner), the plan, the bench's other
// choices (remembered between sessions), and what stands in the way of a start. The window
// runs the scan and the verification; the page says what they are to be and shows the scan.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "stand_app/bench_jobs.h"
#include "stand_app/setup_checks.h"
#include "stand_app/stand_window.h"
#include "verification/plan.h"
#include "verification_session/session.h"

class QButtonGroup;
class QComboBox;
class QGridLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QWidget;

namespace qvt::stand_app {

class SetupPage {
  public:
    // What the page's buttons ask of the window.
    struct Actions {
        std::function<void()> scan;
        std::function<void()> cancel_scan;
        std::function<void()> start;
    };

    // `env` and `window` (the dialogs' parent) outlive the page.
    SetupPage(const StandEnvironment& env, QWidget* window, Actions actions);
    SetupPage(const SetupPage&) = delete;
    SetupPage& operator=(const SetupPage&) = delete;

    QWidget* widget() const { return page; }

    // The scan of the chosen port and ranges, without its callbacks; nullopt when they are
    // not right (the page says why).
    std::optional<ScanJob> scan_job();
    void scan_started(const ScanJob& job);
    // The scan's progress: addresses asked, and the meters found since the last call.
    void show_scan(std::size_t done, const std::vector<FoundMeter>& found);
    void scan_ended(const ScanEnd& end);

    // The verification as set up, its store named but not opened; nullopt when a problem
    // stops it or the operator did not start despite the warnings (the page shows why).
    std::optional<verify::VerificationJob> verification_job();
    // Why the run cannot start after all, where the set-up's problems are shown.
    void refuse(const QString& why);

    // For the next units: their serials cleared, the first serial's field ready for the
    // scanner (called once the page is shown again).
    void clear_serials();
    void focus_first_serial();

    // The results' store and the certificates' folder as the operator named them.
    QString database() const;
    QString certificates_folder() const;

    void load_choices();
    void save_choices();

  private:
    // A meter of the set-up: where it is, what the scan read, its serial's field.
    struct MeterRow {
        std::string port;
        std::uint8_t sku = 0;
        std::uint8_t adr = 0;
        std::string version;
        QRadioButton* reference = nullptr;
        QLineEdit* serial = nullptr;
        QPushButton* remove = nullptr;
        std::vector<QWidget*> widgets;

        std::string address() const;
    };

    void build();
    void refresh_ports();
    void add_meter(const std::string& port, std::uint8_t sku, std::uint8_t adr,
                   const std::string& version, bool focus_serial);
    void remove_meter(QPushButton* which);
    void relayout_meters();
    void show_problems();
    std::vector<SetupMeter> setup_meters() const;
    void read_plan_file();

    const StandEnvironment& env;
    QWidget* window;
    Actions actions;
    QWidget* page = nullptr;

    QComboBox* port_combo = nullptr;
    QLineEdit* sku_edit = nullptr;
    QLineEdit* adr_edit = nullptr;
    QPushButton* scan_button = nullptr;
    QPushButton* cancel_scan_button = nullptr;
    QProgressBar* scan_progress = nullptr;
    QLabel* scan_status = nullptr;
    QLineEdit* pair_edit = nullptr;
    QPushButton* add_button = nullptr;
    QWidget* meters_box = nullptr;
    QGridLayout* meters_grid = nullptr;
    QButtonGroup* reference_group = nullptr;
    QRadioButton* typed_reference = nullptr;
    std::vector<MeterRow> rows;
    QLineEdit* plan_edit = nullptr;
    QLabel* plan_info = nullptr;
    QLineEdit* station_edit = nullptr;
    QLineEdit* operator_edit = nullptr;
    QLineEdit* reference_serial_edit = nullptr;
    QLineEdit* valve_edit = nullptr;
    QLineEdit* certificates_edit = nullptr;
    QLineEdit* database_edit = nullptr;
    QLabel* problems = nullptr;
    QPushButton* start_button = nullptr;

    verify::Plan plan;
    std::string plan_text;
};

}  // namespace qvt::stand_app
