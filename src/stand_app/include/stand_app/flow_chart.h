// Every meter's flow over the last minutes, drawn with QPainter: one line per meter, a label
// for each at its line's end, the value axis in l/h with round steps, the time axis in
// seconds before now. Lines differ by dash as well as by colour.
#pragma once

#include <QString>
#include <QWidget>
#include <deque>
#include <vector>

namespace qvt::stand_app {

class FlowChart : public QWidget {
  public:
    explicit FlowChart(QWidget* parent = nullptr);

    // The series: a name for each ("1:1 SN-123", "эталон"); samples keep their series' index.
    void set_series(const std::vector<QString>& names);
    void add(int series, double time_s, double flow_l_h);
    // Seconds shown back from the latest sample.
    void set_span(double seconds);
    // What a screen reader is told: each series' latest flow.
    QString summary() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    struct Sample {
        double t;
        double v;
    };
    struct Series {
        QString name;
        std::deque<Sample> samples;
    };
    std::vector<Series> series_;
    double span_s_ = 300;
    double latest_s_ = 0;
};

// Round steps for an axis from `low` to `high`: 1, 2 or 5 times a power of ten, about
// `count` of them; the first at or below `low`, the last at or above `high`.
std::vector<double> round_ticks(double low, double high, int count);

}  // namespace qvt::stand_app
