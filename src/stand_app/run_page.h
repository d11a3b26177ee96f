// The stand window's run page: a tile per meter (its flow, volume, results, and at the end its
// verdict and certificate), the reference's line, the banner that asks the operator to work
// the valve or type a volume or a serial, the live chart, the messages, Stop. The window
// hands it what the run's operator kept since the last look and the run's end; the page
// gives the operator's answers and buttons back to the window.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "stand_app/stand_window.h"
#include "stand_app/window_operator.h"
#include "verification/plan.h"
#include "verification_session/session.h"

class QFrame;
class QGridLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace qvt::stand_app {

class FlowChart;

class RunPage {
  public:
    // What the page's buttons ask of the window.
    struct Actions {
        std::function<void()> stop;
        std::function<void()> new_run;
        // The banner's answer to question `number`: empty for the valve's, else the volume in
        // litres or the serial as the operator typed it (already checked).
        std::function<void(int number, std::string value)> answer;
    };

    // `env` and `window` (the dialogs' parent) outlive the page.
    RunPage(const StandEnvironment& env, QWidget* window, Actions actions);
    RunPage(const RunPage&) = delete;
    RunPage& operator=(const RunPage&) = delete;

    QWidget* widget() const { return page; }

    // A run of `setup` begins: a tile for each meter under test, a line for each on the chart.
    void begin(const verify::RunSetup& setup);
    void focus_stop();
    // What happened since the last look, the open question among it.
    void show(const Happenings& h);
    // Stop was asked; `phase` says what comes now.
    void show_stopping(const QString& phase);
    // The run's end: the phase, each tile's verdict, the certificates.
    void finish(const verify::VerificationEnd& end);
    // A line of the messages, with the time.
    void say(const QString& line);

  private:
    // A meter's tile during and after the run.
    struct Tile {
        QGroupBox* box = nullptr;
        QLabel* flow = nullptr;
        QLabel* volume = nullptr;
        QLabel* point = nullptr;
        QLabel* answering = nullptr;
        QLabel* results = nullptr;
        QLabel* verdict = nullptr;
        QLabel* reasons = nullptr;
        QPushButton* open = nullptr;
        QPushButton* print = nullptr;
        QString certificate;
        QStringList result_lines;
    };

    void build();
    void build_tiles();
    void show_reference();
    void show_question(const std::optional<Question>& q);
    void answer_banner();

    const StandEnvironment& env;
    QWidget* window;
    Actions actions;
    QWidget* page = nullptr;

    QLabel* run_title = nullptr;
    QLabel* phase_label = nullptr;
    QLabel* reference_label = nullptr;
    QFrame* banner = nullptr;
    QLabel* banner_text = nullptr;
    QLineEdit* banner_input = nullptr;
    QLabel* banner_hint = nullptr;
    QPushButton* banner_button = nullptr;
    QWidget* tiles_box = nullptr;
    QGridLayout* tiles_grid = nullptr;
    std::vector<Tile> tiles;
    FlowChart* chart = nullptr;
    QPlainTextEdit* messages = nullptr;
    QPushButton* stop_button = nullptr;
    QPushButton* new_run_button = nullptr;

    std::optional<Question> shown_question;
    verify::Plan plan;
    int meter_count = 0;
    bool has_reference_meter = false;
    double live_target_l = 0;  // the point's volume and nominal flow, for the live figures
    double live_nominal = 0;
    std::optional<double> reference_flow, reference_passed;  // its latest, in this measurement
};

}  // namespace qvt::stand_app
