// The stand window verifying meter-sim's bench line, offscreen, driven by keyboard as an
// operator does it: three meters in series on one terminal (two under test with errors of
// +0.8 % and -1.7 %, the third the reference), found by a scan, serials typed as a barcode
// scanner types them (the code, then Enter), the valve worked through the window's banner.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTabWidget>
#include <QTableWidget>
#include <QElapsedTimer>
#include <QTest>
#include <cstdio>

#include "bench_window.h"
#include "stand_app/stand_window.h"
#include "support/translated_locale.h"

namespace qvt::stand_app {
namespace {

#ifdef QVT_METER_SIM

TEST(StandWindow, VerifiesTheBenchFromScanToCertificatesAndHistoryByKeyboard) {
    Bench bench;
    ASSERT_TRUE(bench.started) << "meter-sim did not start";
    Seen seen;
    QSettings settings(bench.path("stand.ini"), QSettings::IniFormat);
    {
        StandWindow w(test_environment(&settings, seen, bench));
        w.show();
        child<QComboBox>(w, "port")->setEditText(bench.link);
        child<QLineEdit>(w, "adr_range")->setText(QStringLiteral("1-4"));
        QTest::mouseClick(child<QPushButton>(w, "scan"), Qt::LeftButton);
        ASSERT_TRUE(wait_until([&] { return !w.busy(); }, 10000)) << "the scan did not end";
        EXPECT_TRUE(child<QLabel>(w, "scan_status")
                        ->text()
                        .contains(QStringLiteral("найдено счётчиков: 3")))
            << child<QLabel>(w, "scan_status")->text().toStdString();

        QRadioButton* ref = reference_button(w, bench.link + QStringLiteral("@1:3"));
        ASSERT_NE(ref, nullptr);
        ref->click();
        // The scan left the focus in the first serial; the scanner fills one after the other.
        QLineEdit* first = nullptr;
        for (QLineEdit* e : w.findChildren<QLineEdit*>()) {
            if (e->accessibleName() ==
                QStringLiteral("Заводской номер счётчика ") + bench.link + QStringLiteral("@1:1")) {
                first = e;
            }
        }
        ASSERT_NE(first, nullptr);
        first->setFocus();
        scan_code(QStringLiteral("SN-PLUS"));
        scan_code(QStringLiteral("SN-PLUS"));
        EXPECT_TRUE(child<QLabel>(w, "problems")
                        ->text()
                        .contains(QStringLiteral("SN-PLUS введён у нескольких")))
            << child<QLabel>(w, "problems")->text().toStdString();
        // Corrected: back to the second field, the right code.
        QWidget* second = QApplication::focusWidget();
        ASSERT_EQ(second, child<QPushButton>(w, "start")) << "after the last serial comes Start";
        QLineEdit* minus = nullptr;
        for (QLineEdit* e : w.findChildren<QLineEdit*>()) {
            if (e->accessibleName().endsWith(QStringLiteral("@1:2"))) minus = e;
        }
        ASSERT_NE(minus, nullptr);
        minus->setFocus();
        minus->selectAll();
        scan_code(QStringLiteral("SN-MINUS"));

        auto* plan = child<QLineEdit>(w, "plan");
        plan->setText(
            bench.plan(QStringLiteral("[[point]]\nflow_l_h = 36000\nvolume_l = 20\n"
                                      "[[point]]\nflow_l_h = 18000\nvolume_l = 10\n")));
        emit plan->editingFinished();
        child<QLineEdit>(w, "station")->setText(QStringLiteral("стенд-1"));
        child<QLineEdit>(w, "operator")->setText(QStringLiteral("Иванова"));
        EXPECT_TRUE(child<QLabel>(w, "problems")->text().isEmpty())
            << child<QLabel>(w, "problems")->text().toStdString();
        EXPECT_TRUE(child<QLabel>(w, "plan_info")->text().contains(QStringLiteral("2 точ.")));

        QTest::keyClick(child<QPushButton>(w, "start"), Qt::Key_Return);
        ASSERT_TRUE(w.busy()) << child<QLabel>(w, "problems")->text().toStdString();
        // Two points: open and close each.
        ASSERT_TRUE(work_valve(w, bench, 4)) << child<QLabel>(w, "phase")->text().toStdString();
        ASSERT_TRUE(wait_until([&] { return !w.busy(); }, 60000));
        EXPECT_TRUE(
            child<QLabel>(w, "phase")->text().contains(QStringLiteral("все счётчики годны")))
            << child<QLabel>(w, "phase")->text().toStdString();
        for (const char* name : {"verdict0", "verdict1"}) {
            EXPECT_EQ(child<QLabel>(w, name)->text(), QStringLiteral("ГОДЕН"));
        }
        auto* tile = child<QGroupBox>(w, "tile0");
        EXPECT_TRUE(tile->title().startsWith(QStringLiteral("SN-PLUS")));
        QString results;
        for (QLabel* l : tile->findChildren<QLabel*>()) results += l->text() + QLatin1Char('\n');
        // The stated figures and the point's one word.
        const QRegularExpression point(QStringLiteral(
            "Точка %1 \\(%2 л/ч\\): E \\+0,[0-9]{2} %, U 0,[0-9]{2} %, предел ±2 % — годна"));
        EXPECT_TRUE(results.contains(QRegularExpression(point.pattern().arg(1).arg(36000))))
            << results.toStdString();
        EXPECT_TRUE(results.contains(QRegularExpression(point.pattern().arg(2).arg(18000))))
            << results.toStdString();
        // After the last point the tile shows the volumes its result was taken from, not the
        // live count that stopped when the point's volume was reached.
        const QRegularExpression volumes(QStringLiteral(
            "Объём на точке: ([0-9]+),([0-9]{2}) л \\(эталон ([0-9]+),([0-9]{2}) л\\)"));
        const QRegularExpressionMatch v = volumes.match(results);
        ASSERT_TRUE(v.hasMatch()) << results.toStdString();
        EXPECT_GE(v.captured(3).toDouble() + v.captured(4).toDouble() / 100, 10.0)
            << "the reference's volume of the second point, of 10 l";
        // The reference's line above the tiles says the same volume.
        const QString reference = child<QLabel>(w, "reference_flow")->text();
        EXPECT_TRUE(reference.contains(
            QStringLiteral("прошло %1,%2 из 10 л").arg(v.captured(3), v.captured(4))))
            << reference.toStdString() << " / " << results.toStdString();

        const QStringList certificates =
            QDir(bench.path("certificates")).entryList({QStringLiteral("*.html")}, QDir::Files);
        ASSERT_EQ(certificates.size(), 2) << certificates.join(QLatin1Char(' ')).toStdString();
        for (QPushButton* b : tile->findChildren<QPushButton*>()) {
            if (b->text() == QStringLiteral("Печать")) b->click();
            if (b->text() == QStringLiteral("Открыть сертификат")) b->click();
        }
        ASSERT_EQ(seen.printed.size(), 1);
        ASSERT_EQ(seen.opened.size(), 1);
        EXPECT_TRUE(QFileInfo(seen.opened[0]).fileName().startsWith(QStringLiteral("SN-PLUS_")));
        EXPECT_EQ(seen.printed[0], seen.opened[0]);

        // History: the serial scanned into its field.
        auto* tabs = child<QTabWidget>(w, "tabs");
        tabs->setCurrentIndex(2);
        child<QLineEdit>(w, "history_serial")->setFocus();
        scan_code(QStringLiteral("SN-MINUS"));
        auto* table = child<QTableWidget>(w, "history_table");
        // Read on a worker: the window answers meanwhile.
        ASSERT_TRUE(wait_until([&] { return table->rowCount() == 1; }, 10000));
        EXPECT_EQ(table->item(0, 5)->text(), QStringLiteral("ГОДЕН"));
        EXPECT_EQ(table->item(0, 1)->text(), QStringLiteral("стенд-1"));
        EXPECT_TRUE(table->item(0, 7)->text().startsWith(QStringLiteral("SN-MINUS_")));
        child<QPushButton>(w, "history_open")->click();
        ASSERT_EQ(seen.opened.size(), 2);
        EXPECT_TRUE(QFileInfo(seen.opened[1]).fileName().startsWith(QStringLiteral("SN-MINUS_")));
        w.close();
    }
    // The operator's choices are there the next time; the serials are not (the next units').
    StandWindow again(test_environment(&settings, seen, bench));
    EXPECT_EQ(child<QComboBox>(again, "port")->currentText(), bench.link);
    EXPECT_EQ(child<QLineEdit>(again, "station")->text(), QStringLiteral("стенд-1"));
    EXPECT_EQ(child<QLineEdit>(again, "operator")->text(), QStringLiteral("Иванова"));
    EXPECT_TRUE(child<QLabel>(again, "plan_info")->text().contains(QStringLiteral("2 точ.")));
    QRadioButton* ref = reference_button(again, bench.link + QStringLiteral("@1:3"));
    ASSERT_NE(ref, nullptr);
    EXPECT_TRUE(ref->isChecked());
}

TEST(StandWindow, StopWhileTheValveIsAskedEndsTheRunAbortedWithNothingOfThePointStored) {
    Bench bench;
    ASSERT_TRUE(bench.started) << "meter-sim did not start";
    Seen seen;
    StandWindow w(test_environment(nullptr, seen, bench));
    w.show();
    child<QComboBox>(w, "port")->setEditText(bench.link);
    for (const char* pair : {"1:1", "1:3"}) {
        child<QLineEdit>(w, "pair")->setText(QString::fromLatin1(pair));
        QTest::keyClick(child<QLineEdit>(w, "pair"), Qt::Key_Return);
    }
    reference_button(w, bench.link + QStringLiteral("@1:3"))->click();
    for (QLineEdit* e : w.findChildren<QLineEdit*>()) {
        if (e->accessibleName().endsWith(QStringLiteral("@1:1")))
            e->setText(QStringLiteral("SN-STOP"));
    }
    auto* plan = child<QLineEdit>(w, "plan");
    plan->setText(bench.plan(QStringLiteral("[[point]]\nflow_l_h = 36000\nvolume_l = 20\n")));
    emit plan->editingFinished();
    child<QPushButton>(w, "start")->click();
    ASSERT_TRUE(w.busy()) << child<QLabel>(w, "problems")->text().toStdString();
    ASSERT_TRUE(wait_until([&] { return child<QWidget>(w, "banner")->isVisible(); }, 30000));
    child<QPushButton>(w, "stop")->click();
    ASSERT_TRUE(wait_until([&] { return !w.busy(); }, 10000)) << "the stop did not end the run";
    EXPECT_TRUE(seen.confirmed.contains(QStringLiteral("Остановить поверку?")));
    EXPECT_EQ(child<QLabel>(w, "verdict0")->text(), QStringLiteral("ПРЕРВАНА"));
    EXPECT_TRUE(child<QLabel>(w, "phase")->text().contains(QStringLiteral("остановлена")));
    EXPECT_FALSE(child<QWidget>(w, "banner")->isVisible());
    EXPECT_TRUE(QDir(bench.path("certificates")).entryList({QStringLiteral("*.html")}).isEmpty());

    child<QTabWidget>(w, "tabs")->setCurrentIndex(2);
    child<QLineEdit>(w, "history_serial")->setText(QStringLiteral("SN-STOP"));
    child<QPushButton>(w, "history_find")->click();
    auto* table = child<QTableWidget>(w, "history_table");
    ASSERT_TRUE(wait_until([&] { return table->rowCount() == 1; }, 10000));
    EXPECT_EQ(table->item(0, 4)->text(), QStringLiteral("прервана"));
    // The same verdict as the tile's, and the run's end as the procedure gave it: nobody said
    // the valve was closed after the stop.
    EXPECT_EQ(table->item(0, 5)->text(), QStringLiteral("ПРЕРВАНА"));
    EXPECT_EQ(table->item(0, 6)->text().toStdString(),
              "остановлена по запросу; кран может быть открыт: закройте его вручную")
        << "the run's end as the procedure gave it, in the window's words";
    EXPECT_EQ(table->item(0, 7)->text(), QStringLiteral("нет"));
    const QString said = child<QPlainTextEdit>(w, "messages")->toPlainText();
    EXPECT_EQ(said.count(QStringLiteral("кран может быть открыт: закройте его вручную")), 1)
        << said.toStdString();
    EXPECT_FALSE(said.contains(QStringLiteral("valve"))) << said.toStdString();
}

// A valve program of the test's: it notes each command, sets the bench's flow, and hangs (a
// child of its own, then waiting for ever) on the commands named in the file HANG.
QString valve_program(const Bench& bench) {
    const QString path = bench.path("valve");
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(QStringLiteral("#!/bin/sh\n"
                           "echo \"$*\" >> '%1'\n"
                           "if grep -qx \"$1\" '%2' 2>/dev/null; then sleep 1000 & wait; fi\n"
                           "case \"$1\" in open) f=$2 ;; *) f=0 ;; esac\n"
                           "echo \"$f\" > '%3.new' && mv '%3.new' '%3'\n")
                .arg(bench.path("valve.log"), bench.path("HANG"), bench.flow_file)
                .toUtf8());
    f.close();
    f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
    return path;
}

QStringList file_lines(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// One meter and the reference, a point at a fractional flow, the valve the test's program.
void set_up_fractional_run(StandWindow& w, Bench& bench) {
    child<QComboBox>(w, "port")->setEditText(bench.link);
    for (const char* pair : {"1:1", "1:3"}) {
        child<QLineEdit>(w, "pair")->setText(QString::fromLatin1(pair));
        QTest::keyClick(child<QLineEdit>(w, "pair"), Qt::Key_Return);
    }
    reference_button(w, bench.link + QStringLiteral("@1:3"))->click();
    for (QLineEdit* e : w.findChildren<QLineEdit*>()) {
        if (e->accessibleName().endsWith(QStringLiteral("@1:1")))
            e->setText(QStringLiteral("SN-RU"));
    }
    child<QLineEdit>(w, "valve")->setText(valve_program(bench));
    child<QLineEdit>(w, "reference_serial")->setText(QStringLiteral(" REF-77 "));
    auto* plan = child<QLineEdit>(w, "plan");
    plan->setText(bench.plan(QStringLiteral("[[point]]\nflow_l_h = 1800.5\nvolume_l = 2\n")));
    emit plan->editingFinished();
}

// Starts the fractional run with the valve hanging on the commands `hang` names (a line
// each); true once the hanging open is under way.
bool start_with_a_hanging_valve(StandWindow& w, Bench& bench, const char* hang) {
    QFile file(bench.path("HANG"));
    file.open(QIODevice::WriteOnly);
    file.write(hang);
    file.close();
    QFile::remove(bench.path("valve.log"));
    w.show();
    set_up_fractional_run(w, bench);
    child<QPushButton>(w, "start")->click();
    return w.busy() &&
           wait_until(
               [&] {
                   return file_lines(bench.path("valve.log")).contains(QStringLiteral("open 1800.5"));
               },
               60000);
}

// A Russian desktop: the process's locale writes a decimal comma, as Qt sets it from LANG.
// The valve still gets "open 1800.5", the meter passes; and a valve that hangs never holds
// the window: Stop ends the run within 5 s, and the window closes within 5 s of the
// operator's "yes", its thread never waiting.
TEST(StandWindow, ARussianDesktopAndAValveThatHangs) {
    test::TranslatedLocale russian;
    if (!russian.unavailable().empty()) GTEST_SKIP() << russian.unavailable();
    char printed[16];
    std::snprintf(printed, sizeof printed, "%.1f", 1800.5);
    ASSERT_STREQ(printed, "1800,5") << "the Russian locale is not in force";
    Bench bench;
    ASSERT_TRUE(bench.started) << "meter-sim did not start";
    Seen seen;
    {
        StandWindow w(test_environment(nullptr, seen, bench));
        w.show();
        set_up_fractional_run(w, bench);
        child<QPushButton>(w, "start")->click();
        ASSERT_TRUE(w.busy()) << child<QLabel>(w, "problems")->text().toStdString();
        ASSERT_TRUE(wait_until([&] { return !w.busy(); }, 90000));
        EXPECT_EQ(child<QLabel>(w, "verdict0")->text(), QStringLiteral("ГОДЕН"))
            << child<QPlainTextEdit>(w, "messages")->toPlainText().toStdString();
        EXPECT_TRUE(file_lines(bench.path("valve.log")).contains(QStringLiteral("open 1800.5")))
            << file_lines(bench.path("valve.log")).join(QLatin1Char('|')).toStdString();
        // The reference's serial number on the meter's certificate, as typed less its spaces;
        // the figures with a decimal comma.
        const QStringList pages =
            QDir(bench.path("certificates")).entryList({QStringLiteral("SN-RU_*.html")});
        ASSERT_EQ(pages.size(), 1);
        QFile page(QDir(bench.path("certificates")).filePath(pages[0]));
        ASSERT_TRUE(page.open(QIODevice::ReadOnly));
        const QString html = QString::fromUtf8(page.readAll());
        EXPECT_TRUE(html.contains(QStringLiteral("<td>REF-77</td>")));
        EXPECT_TRUE(html.contains(QStringLiteral("<td class=\"n\">1800,5</td>")));
    }
    {
        // The valve hangs on open; Stop.
        StandWindow w(test_environment(nullptr, seen, bench));
        ASSERT_TRUE(start_with_a_hanging_valve(w, bench, "open\n"));
        QElapsedTimer stopped;
        stopped.start();
        child<QPushButton>(w, "stop")->click();
        ASSERT_TRUE(wait_until([&] { return !w.busy(); }, 5000))
            << "the run did not end within 5 s of Stop";
        EXPECT_LT(stopped.elapsed(), 5000);
        EXPECT_EQ(child<QLabel>(w, "verdict0")->text(), QStringLiteral("ПРЕРВАНА"));
        EXPECT_EQ(file_lines(bench.path("valve.log")).last(), QStringLiteral("close"))
            << "the valve was closed once more after the stop";
    }
    {
        // The valve hangs on open and on close; the window is closed.
        StandWindow w(test_environment(nullptr, seen, bench));
        ASSERT_TRUE(start_with_a_hanging_valve(w, bench, "open\nclose\n"));
        QElapsedTimer closing;
        closing.start();
        w.close();
        EXPECT_LT(closing.elapsed(), 1000) << "closing waited on the window's thread";
        EXPECT_TRUE(seen.confirmed.contains(QStringLiteral("Поверка идёт")));
        ASSERT_TRUE(wait_until([&] { return !w.isVisible(); }, 5500))
            << "the window did not close within 5 s of the operator's yes";
        EXPECT_FALSE(w.busy());
        // The last close was tried and hung: the operator was told the valve may be open.
        EXPECT_TRUE(child<QPlainTextEdit>(w, "messages")
                        ->toPlainText()
                        .contains(QStringLiteral("кран может быть открыт: закройте его вручную")))
            << child<QPlainTextEdit>(w, "messages")->toPlainText().toStdString();
    }
}

#else

TEST(StandWindow, NeedsMeterSim) {
    GTEST_SKIP() << "meter-sim is not built in this tree (configure with the tools) — the "
                    "window's run against the bench line needs it";
}

#endif

}  // namespace
}  // namespace qvt::stand_app
