// The performance figures taken in process: reply window lateness, event-loop stalls during
// a burst of presses, and the cost of one message in a long session.
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QEvent>
#include <QPaintEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTimer>

#include "harness.h"
#include "modes.h"
#include "protocol/service_table.h"

namespace qvt::bench {

namespace {

// The text of the last complete line of an area (every line the sink appends ends with a break).
QString last_line(const QPlainTextEdit* area) {
    // A document whose text ends with a break has an empty last block: "A\nB\n" holds the blocks
    // "A", "B" and "", so the block before the last gives "B". In an empty document previous() is
    // an invalid block and its text is empty.
    const QTextBlock last = area->document()->lastBlock();
    return last.text().isEmpty() ? last.previous().text() : last.text();
}

// The last line each service's decoding issues.
QString final_line_prefix(std::uint8_t service) {
    // Only the beginning of each line is kept, and mode_reply_window matches it with startsWith,
    // so whatever follows on the line does not matter. A service added to the bench needs its own
    // case here, since the match tells a decoded outcome from a failed one.
    switch (service) {
        case 0:
            return QStringLiteral("  Идентифицировано устройство");
        case 1:
            return QStringLiteral("  Версия ПО");
        case 2:
            return QStringLiteral("  Сброс объема");
        case 11:
            return QStringLiteral("    Ошибки");
        case 99:
            return QStringLiteral("    Плотность");
        case 100:
            return QStringLiteral("    Направление");
        case 101:
            return QStringLiteral("    Суммарный");
        case 252:
            return QStringLiteral("  CW2");
    }
    return {};
}

// The first two outcomes are compared as whole lines; the error lines go by their first word, so
// the detail after it may differ.
bool is_failure_outcome(const QString& line) {
    return line == QStringLiteral("Ответ не получен (таймаут)") ||
           line == QStringLiteral("Порт не открыт") || line.startsWith(QStringLiteral("Ошибка"));
}

// Times the output area's paints: the start and the end of each one.
class PaintTimer : public QObject {
  public:
    // The viewport is not owned and must outlive this object, because the destructor takes the
    // filter off it again. The modes keep to this by declaring the Session before the PaintTimer.
    explicit PaintTimer(QWidget* viewport) : viewport_(viewport) {
        viewport_->installEventFilter(this);
    }
    ~PaintTimer() override { viewport_->removeEventFilter(this); }
    std::function<void(Clock::time_point begin, Clock::time_point end)> on_paint;

  protected:
    // sendEvent brings the same event back through this filter. The inside_ flag lets that second
    // pass go on to the real painting; without it the filter would call itself without end.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != viewport_ || event->type() != QEvent::Paint || inside_) return false;
        // Let the paint run here, inside the repaint manager's call, so its end is seen too.
        inside_ = true;
        const auto begin = Clock::now();
        QCoreApplication::sendEvent(viewport_, event);
        const auto end = Clock::now();
        inside_ = false;
        // Called after the end time is taken, so the work of the callback is not part of the
        // measured paint.
        if (on_paint) on_paint(begin, end);
        // The paint has already run in sendEvent; returning false would have Qt deliver it a
        // second time.
        return true;
    }

  private:
    QWidget* viewport_;
    bool inside_ = false;
};

}  // namespace

// Presses one service button again and again, one request at a time, against meter-sim
// (reply 10 ms after the request by default), and times each outcome from the return of
// the port write: lateness = (time to the outcome) - 100 ms.
int mode_reply_window(const Options& opt) {
    // Defaults: 500 presses of service 100, with the simulator answering after 10 ms, well inside
    // the 100 ms window.
    const long count = opt.number("count", 500);
    const auto service = static_cast<std::uint8_t>(opt.number("service", 100));
    const long delay = opt.number("delay", 10);
    // The working directory comes first, so that the simulator and the session both start inside
    // it. Destruction runs the other way: the session closes while its simulator and its directory
    // still exist.
    WorkDir dir;
    MeterSim sim({"--delay", std::to_string(delay)});
    Session s;
    if (!check(s.connect_to(sim.path()), "connected to meter-sim at " + sim.path())) return 1;

    QPlainTextEdit* out = s.app().output_area();
    QPlainTextEdit* raw = s.app().raw_area();
    const QString final_prefix = final_line_prefix(service);

    // A press moves the phase from idle to waiting, the outcome's line moves it to shown, and the
    // loop sets it back to idle once the paint is seen. Text changes and paints outside the
    // fitting phase are ignored.
    enum class Phase { idle, waiting, shown } phase = Phase::idle;
    // A default time point means "not seen yet". The handlers below fill each of these once per
    // press, and the loop clears them before the next one.
    Clock::time_point first{}, in_area{}, drawn{};
    bool failed_outcome = false;

    // Notes the first raw line with the reply's prefix. Later changes of the raw area leave the
    // time alone, because first is no longer the default value.
    QObject::connect(raw->document(), &QTextDocument::contentsChanged, [&] {
        if (phase == Phase::waiting && first == Clock::time_point{} &&
            last_line(raw).startsWith(QStringLiteral("ZV -> PC:")))
            first = Clock::now();
    });
    // The outcome is either the service's last decoded line or a failure line. Moving to shown at
    // once means later lines cannot move in_area, and it arms the paint callback below.
    QObject::connect(out->document(), &QTextDocument::contentsChanged, [&] {
        if (phase != Phase::waiting) return;
        const QString line = last_line(out);
        if (line.startsWith(final_prefix) || is_failure_outcome(line)) {
            in_area = Clock::now();
            failed_outcome = !line.startsWith(final_prefix);
            phase = Phase::shown;
        }
    });
    PaintTimer paints(out->viewport());
    // Takes the first paint that ends after the outcome was added. Paints caused by the earlier
    // lines of the same reply come while the phase is still waiting and do not count.
    paints.on_paint = [&](Clock::time_point, Clock::time_point end) {
        if (phase == Phase::shown && drawn == Clock::time_point{}) drawn = end;
    };

    std::vector<double> bare_late;
    // The detached threads below append to bare_late, so it needs this lock; the other vectors are
    // touched on the GUI thread alone.
    std::mutex bare_lock;
    std::vector<double> late_first, late_area, late_drawn, draw_after_area, late_wake,
        wake_to_first, first_to_area;
    long failed = 0;
    // The fixed seed gives the same row of pauses, from 20 to 80 ms, in every run of the same
    // build, so that runs can be compared.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> gap(20, 80);
    const double window = 100.0;
    for (long i = 0; i < count; ++i) {
        run_for(std::chrono::milliseconds(gap(rng)));  // the operator's pause
        first = in_area = drawn = Clock::time_point{};
        // Set before the click, so that an outcome line added while the click handler is still
        // running is caught too.
        phase = Phase::waiting;
        const std::uint64_t writes = port_writes();
        // The machine's floor beside it: a bare thread sleeping the same 100 ms.
        std::thread([&bare_late, &bare_lock, start = Clock::now()] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // Counted from the moment start was captured, so the thread's own start-up is
            // included: waking 100.3 ms after it gives 0.3. It is worked out before the lock is
            // taken, which keeps waiting for the lock out of the figure.
            const double late = ms_since(start) - 100.0;
            std::lock_guard lock(bare_lock);
            bare_late.push_back(late);
        }).detach();
        s.press(service);
        // The count taken before the click is unchanged, so no write succeeded and
        // last_port_write_return() would still give the time of an earlier press.
        if (port_writes() == writes) {
            check(false, "press " + std::to_string(i) + " wrote nothing");
            break;
        }
        // There is one slot for the write time and the next write replaces it, so it is copied
        // here, before the event loop runs again.
        const Clock::time_point wrote = last_port_write_return();
        // run_until looks only every 10 ms, but this does not blur the figures: the times were
        // noted in the handlers, and the poll merely decides when the loop goes on.
        if (!run_until([&] { return drawn != Clock::time_point{}; }, std::chrono::seconds(3))) {
            check(false, "no outcome drawn for press " + std::to_string(i));
            break;
        }
        phase = Phase::idle;
        // A failed outcome is counted but gives no sample, since it has no decoded line to be
        // timed and would mix timeouts into the lateness.
        if (failed_outcome) {
            ++failed;
            continue;
        }
        // All lateness figures subtract the 100 ms window: a line that appears 100.8 ms after the
        // write returned is 0.8 ms late.
        late_first.push_back(ms_between(wrote, first) - window);
        late_area.push_back(ms_between(wrote, in_area) - window);
        late_drawn.push_back(ms_between(wrote, drawn) - window);
        draw_after_area.push_back(ms_between(in_area, drawn));
        // Read before the next press can start another reply window, which would overwrite the
        // reader's time.
        const Clock::time_point woke = last_reader_wake();
        late_wake.push_back(ms_between(wrote, woke) - window);
        // For one press the three parts add up to the area's lateness: awake 0.2 late, 0.3 to the
        // raw line and 0.4 to the last decoded line make 0.9. The medians printed below need not
        // add up in the same way.
        wake_to_first.push_back(ms_between(woke, first));
        first_to_area.push_back(ms_between(first, in_area));
    }

    // The wait must stay longer than the threads' 100 ms sleep, because they hold references to
    // bare_late and bare_lock, which end with this function.
    run_for(std::chrono::milliseconds(200));  // the last bare thread has noted its figure
    std::lock_guard bare_done(bare_lock);
    const Stats first_stats(late_first), area_stats(late_area), drawn_stats(late_drawn),
        draw_stats(draw_after_area);
    std::printf("lateness of the raw reply line:          %s\n", first_stats.summary().c_str());
    std::printf("lateness of the last decoded line (area): %s\n", area_stats.summary().c_str());
    std::printf("lateness of its paint ending (drawn):     %s\n", drawn_stats.summary().c_str());
    std::printf("paint end after the last line was added:  %s\n", draw_stats.summary().c_str());
    std::printf("where the time goes:\n");
    std::printf("  a bare thread's 100 ms sleep, late by:   %s\n",
                Stats(bare_late).summary().c_str());
    std::printf("  reader task awake, late by:              %s\n",
                Stats(late_wake).summary().c_str());
    std::printf("  awake -> raw reply line in its area:     %s\n",
                Stats(wake_to_first).summary().c_str());
    std::printf("  raw reply line -> last decoded line:     %s\n",
                Stats(first_to_area).summary().c_str());
    // The samples are the presses whose decoded reply was drawn; failed outcomes are given
    // separately, so a small sample count shows next to its cause.
    figure("reply_window.samples", static_cast<double>(late_drawn.size()), "");
    figure("reply_window.failed_outcomes", static_cast<double>(failed), "");
    figure("reply_window.lateness_drawn_median", drawn_stats.median(), "ms");
    figure("reply_window.lateness_drawn_p99", drawn_stats.pct(99), "ms");
    figure("reply_window.lateness_area_median", area_stats.median(), "ms");
    figure("reply_window.lateness_area_p99", area_stats.pct(99), "ms");
    figure("reply_window.lateness_first_median", first_stats.median(), "ms");
    // The targets are only printed. The exit code depends on the checks, so a slow run with every
    // reply decoded still returns 0.
    std::printf("target (drawn): median <= 2 ms %s, p99 <= 10 ms %s\n",
                drawn_stats.median() <= 2 ? "met" : "NOT met",
                drawn_stats.pct(99) <= 10 ? "met" : "NOT met");
    check(failed == 0,
          "every press got its decoded reply (" + std::to_string(failed) + " did not)");
    return failures() == 0 ? 0 : 1;
}

namespace {

// A 1 ms precise timer; every tick notes how late it came (gap to the previous tick - 1 ms).
class StallMeter {
  public:
    // The timer ticks from construction on, also outside begin() and end(), so that last_ already
    // holds a real tick when a measurement starts.
    StallMeter() {
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const auto now = Clock::now();
            // Two ticks 17.4 ms apart note a stall of 16.4 ms. While the loop is blocked Qt does
            // not queue up the missed timeouts, so one long stall shows as one large value and not
            // as many small ones.
            if (running_ && last_ != Clock::time_point{})
                stalls_.push_back(ms_between(last_, now) - 1.0);
            last_ = now;
        });
        timer_.start(1);
    }
    // last_ is left as it is, so the first gap noted runs from the last tick before this call.
    void begin() {
        stalls_.clear();
        running_ = true;
    }
    // Returns a copy, and the next begin() clears the stored values; one meter therefore serves
    // both the idle and the burst measurement.
    std::vector<double> end() {
        running_ = false;
        return stalls_;
    }

  private:
    QTimer timer_;
    bool running_ = false;
    Clock::time_point last_{};
    std::vector<double> stalls_;
};

}  // namespace

// A burst of presses (the eight services in turn) 20 ms apart while a 1 ms timer measures
// how long the event loop is kept from it.
int mode_responsiveness(const Options& opt) {
    // At 20 ms apart the presses come faster than the 100 ms reply window, so new requests are
    // made while earlier ones still wait for their outcome.
    const long presses = opt.number("presses", 100);
    const long interval = opt.number("interval", 20);
    WorkDir dir;
    MeterSim sim({});
    Session s;
    if (!check(s.connect_to(sim.path()), "connected to meter-sim")) return 1;

    StallMeter meter;
    run_for(std::chrono::milliseconds(200));
    // Two seconds without presses give the stalls of the machine and the idle window, against
    // which the burst is read.
    meter.begin();
    run_for(std::chrono::milliseconds(2000));
    const Stats idle(meter.end());

    std::vector<double> press_ms;
    long pressed = 0;
    QTimer presser;
    presser.setTimerType(Qt::PreciseTimer);
    QObject::connect(&presser, &QTimer::timeout, [&] {
        // The tick after the last press stops the timer; it arrives during the 400 ms wait below.
        if (pressed >= presses) {
            presser.stop();
            return;
        }
        const auto t = Clock::now();
        // The index wraps round the table: with eight services, presses 0 and 8 both take the
        // first one.
        s.press(services[static_cast<std::size_t>(pressed) % services.size()].number);
        // click() runs the button's handler before it returns, so this is the time one press keeps
        // the GUI thread busy.
        press_ms.push_back(ms_since(t));
        ++pressed;
    });
    meter.begin();
    presser.start(static_cast<int>(interval));
    // 100 presses at 20 ms need about 2 s. If the 60 s limit ends the wait early, the log holds
    // fewer requests than presses and the check at the end fails.
    run_until([&] { return pressed >= presses; }, std::chrono::seconds(60));
    run_for(std::chrono::milliseconds(400));  // the last outcomes are shown
    const Stats burst(meter.end());
    const Stats handler(press_ms);

    // The outcomes are counted from the log file, independently of what the areas show.
    const LogCounts log = count_log(s.log_text());
    std::printf("idle, no presses, 2 s:       stall %s\n", idle.summary().c_str());
    std::printf("burst of %ld presses, %ld ms: stall %s\n", presses, interval,
                burst.summary().c_str());
    std::printf("one press handler (click):   %s\n", handler.summary().c_str());
    std::printf("outcomes: %ld requests, %ld received, %ld timeouts\n", log.requests, log.received,
                log.timeouts);
    figure("responsiveness.stall_max", burst.max(), "ms");
    figure("responsiveness.stall_p99", burst.pct(99), "ms");
    figure("responsiveness.idle_stall_max", idle.max(), "ms");
    figure("responsiveness.press_handler_median", handler.median(), "ms");
    std::printf("target: longest stall <= 15 ms %s\n", burst.max() <= 15 ? "met" : "NOT met");
    // Both halves are needed: the first finds presses that sent no request, the second finds
    // requests with a missing or a doubled outcome.
    check(log.requests == presses && log.outcomes() == presses,
          "every press wrote and got one outcome");
    return failures() == 0 ? 0 : 1;
}

// The cost of one log_message with the output area nearly empty and with 100,000 lines in it.
int mode_long_session(const Options& opt) {
    const long lines = opt.number("lines", 100000);
    const long samples = opt.number("samples", 300);
    const std::string fill = opt.get("fill", "sink");
    WorkDir dir;
    Session s;
    QPlainTextEdit* out = s.app().output_area();

    // Sends 20 uncounted messages and then the samples, all with the same kind of text, so that
    // the two calls differ in the length of the document. The messages stay in the area: with 300
    // samples the first call leaves 320 more lines there.
    auto measure = [&](const char* label) {
        std::vector<double> ms;
        for (long i = 0; i < samples + 20; ++i) {
            const std::string text = "Измерение " + std::to_string(i) + ": 01 01 01 01 64 68";
            const auto t = Clock::now();
            s.app().log_message(text);
            if (i >= 20) ms.push_back(ms_since(t));  // the first ones warm caches
        }
        Stats stats(ms);
        std::printf("%-28s blocks=%d  log_message %s\n", label, out->document()->blockCount(),
                    stats.summary().c_str());
        return stats;
    };

    // Lets the window's pending events run first, so that they do not fall into the first
    // measurement.
    run_for(std::chrono::milliseconds(100));
    const Stats empty = measure("empty output area:");

    const auto t = Clock::now();
    if (fill == "sink") {
        // Starting from the present block count fills up to the wanted total: from 321 blocks,
        // 99,679 messages of one line each lead to 100,000.
        for (long i = out->document()->blockCount(); i < lines; ++i)
            s.app().log_message("Строка " + std::to_string(i) + " длинной сессии");
    } else {
        // Straight into the area, as the sink appends, in blocks of 1000 lines.
        QTextCursor cursor(out->document());
        // Each inserted break adds one block, so the count meets the goal exactly: from 321 blocks
        // come 99 rounds of 1000 lines and a last one of 679.
        while (out->document()->blockCount() < lines) {
            QString block;
            const long n = std::min<long>(1000, lines - out->document()->blockCount());
            for (long i = 0; i < n; ++i) block += QStringLiteral("Строка длинной сессии\n");
            // A new cursor stands at the start of the document; without this move the first block
            // would go in front of the existing text.
            cursor.movePosition(QTextCursor::End);
            cursor.insertText(block);
        }
    }
    std::printf("filled to %d lines (%s) in %.1f s; RSS %ld kB\n", out->document()->blockCount(),
                fill.c_str(), ms_since(t) / 1000, rss_kb());
    run_for(std::chrono::milliseconds(100));
    const Stats full = measure("100,000 lines:");

    // A ratio near 1 means that the cost of a message does not grow with the session. Medians of
    // 0.25 ms and 0.30 ms give 1.2, which is within the target.
    const double ratio = full.median() / empty.median();
    figure("long_session.empty_median", empty.median(), "ms");
    figure("long_session.full_median", full.median(), "ms");
    figure("long_session.ratio_median", ratio, "");
    figure("long_session.ratio_p90", full.pct(90) / empty.pct(90), "");
    std::printf("target: ratio <= 1.5 %s\n", ratio <= 1.5 ? "met" : "NOT met");
    return 0;
}

}  // namespace qvt::bench

namespace qvt::bench {

namespace {

// Counts the paint events each widget gets, and the area they cover.
class PaintCensus : public QObject {
  public:
    struct Entry {
        long events = 0;
        long long pixels = 0;
    };
    // Keyed by name, so unnamed widgets of one class under parents of one class share an entry.
    std::map<std::string, Entry> by_widget;

  protected:
    // Returns false in every case: the census only watches, and the events go on to their
    // receivers.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            auto* w = qobject_cast<QWidget*>(watched);
            std::string name = watched->objectName().isEmpty()
                                   ? watched->metaObject()->className()
                                   : watched->objectName().toStdString();
            // The parent's class tells apart widgets that have the same name or class in different
            // places. An object that is not a widget keeps its bare name.
            if (w != nullptr && w->parentWidget() != nullptr)
                name += std::string(" in ") + w->parentWidget()->metaObject()->className();
            // This is the rectangle around the region to be painted, so for a region of scattered
            // parts the area counted is larger than the region itself.
            const QRect r = static_cast<QPaintEvent*>(event)->rect();
            auto& e = by_widget[name];
            ++e.events;
            // One side is widened before the multiplication, so the product is formed in 64 bits.
            // A 500 by 20 strip adds 10,000.
            e.pixels += static_cast<long long>(r.width()) * r.height();
        }
        return false;
    }
};

}  // namespace

// What one log_message draws: the paint events of every widget over a number of messages,
// and how long the message takes with its drawing and without it.
int mode_paint_census(const Options& opt) {
    const long messages = opt.number("messages", 100);
    WorkDir dir;
    Session s;
    // The window's first paints and the 50 warm-up messages are dealt with before the filter is
    // installed, which keeps them out of the census.
    run_for(std::chrono::milliseconds(200));
    for (int i = 0; i < 50; ++i) s.app().log_message("Прогрев " + std::to_string(i));
    run_for(std::chrono::milliseconds(200));

    // With names of their own the two viewports get separate entries, which the class names alone
    // would not ensure.
    s.app().output_area()->viewport()->setObjectName("output_text.viewport");
    s.app().raw_area()->viewport()->setObjectName("raw_text.viewport");
    PaintCensus census;
    // A filter on the application object sees the events of all objects in the GUI thread, so no
    // widget has to be registered one by one.
    qApp->installEventFilter(&census);
    // Where the output area stands at each of its paints: at the end, or still short of it.
    QPlainTextEdit* out = s.app().output_area();
    long at_end = 0, short_of_end = 0;
    PaintTimer viewport_paints(out->viewport());
    // The callback runs when the paint has ended, so the scroll bar is read as it stands at that
    // moment; the two times are not needed.
    viewport_paints.on_paint = [&](Clock::time_point, Clock::time_point) {
        QScrollBar* bar = out->verticalScrollBar();
        (bar->value() == bar->maximum() ? at_end : short_of_end) += 1;
    };
    std::vector<double> ms;
    // No event loop runs between the messages, so the paints counted here take place within the
    // log_message calls.
    for (long i = 0; i < messages; ++i) {
        const auto t = Clock::now();
        s.app().log_message("Строка " + std::to_string(i));
        ms.push_back(ms_since(t));
    }
    // Taken off before the report and the file measurement, so the census covers just the messages
    // above.
    qApp->removeEventFilter(&census);
    std::printf("%ld messages: log_message %s\n", messages, Stats(ms).summary().c_str());
    std::printf("output area paints: %ld with the view at the end, %ld short of it\n", at_end,
                short_of_end);
    for (const auto& [name, e] : census.by_widget)
        std::printf("  %-48s %6.2f paints/message, %9.0f pixels/message\n", name.c_str(),
                    static_cast<double>(e.events) / messages,
                    static_cast<double>(e.pixels) / messages);

    // The file part alone: the same entries through the log file.
    std::vector<double> file_ms;
    // The texts are the same as in the first loop, so the two summaries can be set side by side to
    // see how much of a message's time is not spent on the file.
    for (long i = 0; i < messages; ++i) {
        const auto t = Clock::now();
        s.app().write_to_log("Строка " + std::to_string(i));
        file_ms.push_back(ms_since(t));
    }
    std::printf("write_to_log alone: %s\n", Stats(file_ms).summary().c_str());
    return 0;
}

}  // namespace qvt::bench
