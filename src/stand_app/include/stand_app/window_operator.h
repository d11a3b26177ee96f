// The person at the bench as the verification's worker thread sees them through the window.
// The worker's questions (work the valve, type a volume or a serial number) wait until the
// window answers or the run is stopped; progress, faults and the meters' flow are kept for
// the window, which takes them on its own timer (so the worker never waits for the window,
// and the window is refreshed at its own pace however fast the line is polled).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "verification_run/operator.h"

namespace qvt::stand_app {

enum class Ask { open_valve, close_valve, reference_volume, serial };

struct Question {
    Ask kind = Ask::open_valve;
    double flow_l_h = 0;   // open_valve
    int point_index = -1;  // reference_volume
    double target_l = 0;   // reference_volume
    int meter = -1;        // serial
    std::string address;   // serial
    int number = 0;        // counts the questions, so an answer goes to the one it was meant for
};

// A meter's flow as read, for the chart: meter -1 is the reference.
struct FlowSample {
    int meter = 0;
    double time_s = 0;  // since the operator was made
    double flow_l_h = 0;
};

// What happened since the window last looked.
struct Happenings {
    std::optional<verify::Progress> progress;  // the latest, when there was one
    // point_done results of each meter, in the order they came
    std::vector<std::vector<verify::PointResult>> results;
    std::vector<verify::Reason> faults;
    std::vector<FlowSample> samples;
    std::optional<Question> question;  // the open question, if any
    // Each meter's latest figures since the last look (meter -1: the reference). While the
    // volume passes the procedure reads registers only: the flow is then the register's rate
    // between two readings at least half a second apart.
    std::map<int, verify::LiveMeter> live;
    bool new_measurement = false;  // a point's measurement began: earlier figures are old
};

class WindowOperator final : public verify::Operator {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `asked` is called from the worker thread when a question is put (the window then looks
    // at once rather than at its next refresh); it must not block. `clock` times the samples
    // and the registers' rate (a test's own clock steps as it likes).
    explicit WindowOperator(std::function<void()> asked = {},
                            Clock clock = [] { return std::chrono::steady_clock::now(); });

    // The window's side. Answers to a question that is no longer open are ignored.
    Happenings take();
    void answer_done(int number);                      // valve opened / closed
    void answer_value(int number, std::string value);  // a volume in litres or a serial
    void refuse(int number);                           // nobody will answer: the run stops

    // The worker's side.
    bool ask_open(double flow_l_h, std::stop_token stop) override;
    bool ask_close(std::stop_token stop) override;
    std::optional<double> ask_reference_volume(int point_index, double target_l,
                                               std::stop_token stop) override;
    std::optional<std::string> ask_serial(int meter, const std::string& address,
                                          std::stop_token stop) override;
    void progress(const verify::Progress& progress) override;
    void fault(const verify::Reason& reason) override;

  private:
    struct Reply {
        bool refused = false;
        std::string value;
    };
    // Answers the open question `number`; nothing when another is open or none.
    void settle(int number, Reply reply);
    // Puts the question and waits for its answer; nullopt when stopped or refused.
    std::optional<Reply> ask(Question q, std::stop_token stop);

    std::mutex mutex_;
    std::condition_variable_any answered_;
    std::function<void()> asked_;
    Clock clock_;
    std::chrono::steady_clock::time_point origin_ = clock_();
    Happenings pending_;
    std::optional<Question> open_;
    std::optional<Reply> reply_;
    int questions_ = 0;
    // The last register reading of each meter in this measurement, for its rate.
    struct Passed {
        double time_s;
        double litres;
    };
    std::map<int, Passed> passed_;
    int point_ = -2, attempt_ = -1;
};

// A volume or flow typed by a person: "12.5" or "12,5", finite and above 0; nullopt otherwise.
std::optional<double> typed_litres(const std::string& text);

}  // namespace qvt::stand_app
