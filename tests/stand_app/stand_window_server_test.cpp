// The stand window with the site's results server: a PostgreSQL server of the test's own named
// in the results setting, a one-point run on meter-sim's bench line (one meter under test with
// an error of +0.8 %, the reference), worked through the window's banner. The results are kept
// in the stand's own store and sent on; the status bar says what is not yet sent, and the
// history is read from the server, or from the stand's own store when the server is away.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QTableWidget>
#include <QTest>
#include <memory>
#include <string>

#include "bench_window.h"
#include "stand_app/stand_window.h"

#ifdef QVT_TEMPORARY_POSTGRES
#include "temporary_postgres.h"
#endif

namespace qvt::stand_app {
namespace {

#if defined(QVT_METER_SIM) && defined(QVT_TEMPORARY_POSTGRES)

using qvt::testing::TemporaryPostgres;

const QString kAllSent = QStringLiteral("Сервер результатов: все результаты отправлены.");

class StandWindowServer : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto reason = TemporaryPostgres::unavailable_reason()) GTEST_SKIP() << *reason;
        ASSERT_TRUE(bench.started) << "meter-sim did not start";
        server = std::make_unique<TemporaryPostgres>();
        uri = server->create_database();
        window = std::make_unique<StandWindow>(test_environment(nullptr, seen, bench));
        window->show();
    }
    // The window goes first: its forwarding stops before the server does.
    void TearDown() override { window.reset(); }

    // The meter at 1:1 under test as `serial`, 1:3 the reference, one point, the results
    // setting naming the server; Start pressed.
    void start_run(const QString& serial) {
        StandWindow& w = *window;
        child<QComboBox>(w, "port")->setEditText(bench.link);
        for (const char* pair : {"1:1", "1:3"}) {
            child<QLineEdit>(w, "pair")->setText(QString::fromLatin1(pair));
            QTest::keyClick(child<QLineEdit>(w, "pair"), Qt::Key_Return);
        }
        QRadioButton* ref = reference_button(w, bench.link + QStringLiteral("@1:3"));
        ASSERT_NE(ref, nullptr);
        ref->click();
        for (QLineEdit* e : w.findChildren<QLineEdit*>()) {
            if (e->accessibleName().endsWith(QStringLiteral("@1:1"))) e->setText(serial);
        }
        auto* plan = child<QLineEdit>(w, "plan");
        plan->setText(bench.plan(QStringLiteral("[[point]]\nflow_l_h = 36000\nvolume_l = 20\n")));
        emit plan->editingFinished();
        child<QLineEdit>(w, "station")->setText(QStringLiteral("стенд-1"));
        auto* database = child<QLineEdit>(w, "database");
        database->setText(QString::fromStdString(uri));
        emit database->editingFinished();
        QTest::keyClick(child<QPushButton>(w, "start"), Qt::Key_Return);
        ASSERT_TRUE(w.busy()) << child<QLabel>(w, "problems")->text().toStdString();
    }

    // The run worked to its end (open, then close): it passed, with one certificate.
    void finish_run() {
        StandWindow& w = *window;
        ASSERT_TRUE(work_valve(w, bench, 2)) << child<QLabel>(w, "phase")->text().toStdString();
        ASSERT_TRUE(wait_until([&] { return !w.busy(); }, 60000));
        EXPECT_TRUE(
            child<QLabel>(w, "phase")->text().contains(QStringLiteral("все счётчики годны")))
            << child<QLabel>(w, "phase")->text().toStdString();
        EXPECT_EQ(child<QLabel>(w, "verdict0")->text(), QStringLiteral("ГОДЕН"));
        EXPECT_EQ(QDir(bench.path("certificates"))
                      .entryList({QStringLiteral("*.html")}, QDir::Files)
                      .size(),
                  1);
    }

    QString sending() { return child<QLabel>(*window, "sending")->text(); }

    // The history page asked for `serial` (typed, then Enter); waits for the answer, which
    // comes from a worker.
    void find_history(const QString& serial) {
        StandWindow& w = *window;
        child<QTabWidget>(w, "tabs")->setCurrentIndex(2);
        auto* field = child<QLineEdit>(w, "history_serial");
        field->setFocus();
        field->clear();
        scan_code(serial);
        auto* status = child<QLabel>(w, "history_status");
        ASSERT_TRUE(wait_until(
            [&] { return !status->text().startsWith(QStringLiteral("История запрошена")); }, 30000))
            << "the history's answer did not come";
    }

    // What the server holds, counted.
    std::string count(const std::string& from_where) {
        return TemporaryPostgres::value(uri, "SELECT count(*) FROM " + from_where);
    }

    Bench bench;
    Seen seen;
    std::unique_ptr<TemporaryPostgres> server;
    std::string uri;
    std::unique_ptr<StandWindow> window;
};

TEST_F(StandWindowServer, TheRunReachesTheServerAndTheHistoryIsEveryStands) {
    start_run(QStringLiteral("SN-SITE"));
    auto* status_bar_label = child<QLabel>(*window, "sending");
    EXPECT_TRUE(status_bar_label->isVisibleTo(window.get())) << "no status bar with a server";
    finish_run();
    ASSERT_TRUE(wait_until([&] { return sending() == kAllSent; }, 60000))
        << sending().toStdString();

    EXPECT_EQ(count("run"), "1");
    EXPECT_EQ(TemporaryPostgres::value(uri, "SELECT status FROM run"), "finished");
    EXPECT_EQ(TemporaryPostgres::value(uri, "SELECT station FROM run"), "стенд-1");
    EXPECT_EQ(count("meter WHERE serial = 'SN-SITE' AND verdict = 'pass'"), "1");
    EXPECT_EQ(count("point_result WHERE verdict = 'pass' AND error_percent > 0"), "1");
    EXPECT_EQ(count("point_result"), "1");
    EXPECT_NE(count("reading"), "0");

    // Another stand's run of the same meter, on the server only: the history shows it too.
    TemporaryPostgres::execute(
        uri,
        "INSERT INTO run SELECT 'другой-стенд-прогон', 'стенд-2', operator_name, plan_name, "
        "plan_text, method, decision_rule, register_name, reference_desc, program_version, "
        "started_utc, ended_utc, status, end_reason FROM run;"
        "INSERT INTO meter SELECT 'другой-стенд-прогон', meter_no, serial, port, sku, adr, "
        "software_start, software_end, 'fail', reason FROM meter");
    find_history(QStringLiteral("SN-SITE"));
    const QString note = child<QLabel>(*window, "history_status")->text();
    EXPECT_TRUE(note.contains(QStringLiteral(" Со всех стендов (сервер результатов).")))
        << note.toStdString();
    auto* table = child<QTableWidget>(*window, "history_table");
    ASSERT_EQ(table->rowCount(), 2) << note.toStdString();
    QStringList rows;
    for (int r = 0; r < table->rowCount(); ++r) {
        rows << table->item(r, 1)->text() + QLatin1Char(' ') + table->item(r, 5)->text();
    }
    rows.sort();
    EXPECT_EQ(rows,
              QStringList({QStringLiteral("стенд-1 ГОДЕН"), QStringLiteral("стенд-2 НЕ ГОДЕН")}));
}

TEST_F(StandWindowServer, WithTheServerAwayTheRunEndsAndItsResultsAreSentWhenItIsBack) {
    server->stop();
    start_run(QStringLiteral("SN-AWAY"));
    finish_run();
    // The one point result and the run's other records wait on the stand, with the reason.
    const QRegularExpression unsent(QStringLiteral(
        "^Не отправлено на сервер результатов: 1 \\(записей: [1-9]\\d*\\); .* Причина: .+"));
    ASSERT_TRUE(wait_until([&] { return unsent.match(sending()).hasMatch(); }, 30000))
        << sending().toStdString();

    // Meanwhile the history is the stand's own, and says why.
    find_history(QStringLiteral("SN-AWAY"));
    const QString note = child<QLabel>(*window, "history_status")->text();
    EXPECT_TRUE(note.contains(QStringLiteral(" Только этого стенда: сервер не ответил (")))
        << note.toStdString();
    auto* table = child<QTableWidget>(*window, "history_table");
    ASSERT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->item(0, 5)->text(), QStringLiteral("ГОДЕН"));

    server->start();
    ASSERT_TRUE(wait_until([&] { return sending() == kAllSent; }, 60000))
        << sending().toStdString();
    EXPECT_EQ(count("run"), "1");
    EXPECT_EQ(TemporaryPostgres::value(uri, "SELECT status FROM run"), "finished");
    EXPECT_EQ(count("meter WHERE serial = 'SN-AWAY' AND verdict = 'pass'"), "1");
    EXPECT_EQ(count("point_result WHERE verdict = 'pass'"), "1");
    EXPECT_EQ(count("point_result"), "1");
    EXPECT_EQ(count("meter"), "1");
}

#elif !defined(QVT_METER_SIM)

TEST(StandWindowServer, NeedsMeterSim) {
    GTEST_SKIP() << "meter-sim is not built in this tree (configure with the tools) — the "
                    "window's run against the bench line needs it";
}

#else

TEST(StandWindowServer, NeedsPostgreSql) {
    GTEST_SKIP() << "the tests' own PostgreSQL server is not built here (it needs a POSIX "
                    "system and QVT_WITH_POSTGRESQL with libpq found) — the window's results "
                    "on a server need it";
}

#endif

}  // namespace
}  // namespace qvt::stand_app
