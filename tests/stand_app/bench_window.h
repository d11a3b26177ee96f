// The stand window's tests against meter-sim's bench line: the bench (meter-sim on a terminal
// of its own, the flow set through its flow file), the window's environment with the dialogs
// answered, and the operator's hands (waiting, the scanner, the banner's valve).
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <functional>

#include "stand_app/stand_window.h"

#ifdef QVT_METER_SIM

namespace qvt::stand_app {

inline bool wait_until(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(10);
    }
    return true;
}

template <class T>
T* child(QWidget& w, const char* name) {
    T* c = w.findChild<T*>(QString::fromLatin1(name));
    if (!c) ADD_FAILURE() << "no widget " << name;
    return c;
}

// The bench: meter-sim on a terminal of its own, the flow set by writing its flow file.
class Bench {
  public:
    Bench() {
        dir_.setAutoRemove(true);
        link = dir_.filePath(QStringLiteral("tty"));
        flow_file = dir_.filePath(QStringLiteral("flow"));
        set_flow(0);
        sim_.setProgram(QStringLiteral(QVT_METER_SIM));
        sim_.setArguments({QStringLiteral("--link"), link, QStringLiteral("--meters"),
                           QStringLiteral("1:1,1:2,1:3"), QStringLiteral("--series"),
                           QStringLiteral("--flow-file"), flow_file, QStringLiteral("--error"),
                           QStringLiteral("1:1=0:0.8"), QStringLiteral("--error"),
                           QStringLiteral("1:2=0:-1.7")});
        sim_.start();
        started =
            sim_.waitForStarted(5000) && wait_until([&] { return QFile::exists(link); }, 5000);
    }
    ~Bench() {
        sim_.terminate();
        sim_.waitForFinished(3000);
    }
    void set_flow(double l_h) {
        const QString next = flow_file + QStringLiteral(".new");
        QFile f(next);
        if (f.open(QIODevice::WriteOnly)) f.write(QByteArray::number(l_h) + "\n");
        f.close();
        QFile::remove(flow_file);
        QFile::rename(next, flow_file);
    }
    QString path(const char* name) const { return dir_.filePath(QString::fromLatin1(name)); }
    QString plan(const QString& points) const {
        const QString file = path("plan.toml");
        QFile f(file);
        f.open(QIODevice::WriteOnly);
        f.write(("name = \"два режима\"\nmethod = \"standing\"\nmpe_percent = 2\n"
                 "reference_uncertainty_percent = 0.1\n" +
                 points)
                    .toUtf8());
        return file;
    }

    QString link, flow_file;
    bool started = false;

  private:
    QTemporaryDir dir_;
    QProcess sim_;
};

struct Seen {
    QStringList opened, printed, confirmed;
};

inline StandEnvironment test_environment(QSettings* settings, Seen& seen, const Bench& bench) {
    StandEnvironment env;
    env.settings = settings;
    env.ports = [] { return std::vector<std::string>{}; };
    env.default_database = bench.path("results.sqlite");
    env.default_certificates = bench.path("certificates");
    env.confirm = [&seen](QWidget*, const QString& title, const QString&) {
        seen.confirmed << title;
        return true;
    };
    env.open_file = [&seen](const QString& path) {
        seen.opened << path;
        return QFile::exists(path);
    };
    env.print = [&seen](QWidget*, const QString& path) {
        seen.printed << path;
        return QStringLiteral("printed");
    };
    env.choose_file = [](QWidget*, const QString&, bool) { return QString(); };
    return env;
}

// Types `text` into the focused widget and presses Enter, as a barcode scanner does.
inline void scan_code(const QString& text) {
    QWidget* f = QApplication::focusWidget();
    ASSERT_NE(f, nullptr);
    QTest::keyClicks(f, text);
    QTest::keyClick(f, Qt::Key_Return);
}

inline QRadioButton* reference_button(QWidget& w, const QString& address) {
    for (QRadioButton* b : w.findChildren<QRadioButton*>()) {
        if (b->accessibleName() == QStringLiteral("Эталон: ") + address) return b;
    }
    ADD_FAILURE() << "no reference button for " << address.toStdString();
    return nullptr;
}

// Answers the window's banner: the valve opened at the asked flow, or closed; Enter presses
// the banner's button, which has the focus.
inline bool work_valve(StandWindow& w, Bench& bench, int times) {
    auto* banner = child<QWidget>(w, "banner");
    auto* text = child<QLabel>(w, "banner_text");
    for (int i = 0; i < times; ++i) {
        if (!wait_until([&] { return banner->isVisible() || !w.busy(); }, 60000)) return false;
        if (!w.busy()) return false;
        const QString t = text->text();
        if (t.startsWith(QStringLiteral("Откройте кран"))) {
            const QString flow =
                t.section(QStringLiteral("около "), 1).section(QLatin1Char(' '), 0, 0);
            bench.set_flow(flow.toDouble());
        } else {
            bench.set_flow(0);
        }
        EXPECT_EQ(QApplication::focusWidget(), child<QPushButton>(w, "banner_button"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        if (!wait_until([&] { return !banner->isVisible(); }, 2000)) return false;
        // While the volume passes the reference is read for its volume, and it answers.
        if (t.startsWith(QStringLiteral("Откройте кран")) &&
            wait_until(
                [&] {
                    return child<QLabel>(w, "phase")->text().contains(QStringLiteral("проход"));
                },
                20000)) {
            const QString ref = child<QLabel>(w, "reference_flow")->text();
            EXPECT_FALSE(ref.contains(QStringLiteral("нет ответа"), Qt::CaseInsensitive))
                << ref.toStdString();
        }
    }
    return true;
}

}  // namespace qvt::stand_app

#endif  // QVT_METER_SIM
