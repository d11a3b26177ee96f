// The stand window's parts without a window: the worker's questions wait for the window's
// answer or a stop; the set-up's checks; the typed addresses, the remembered meters, the
// banner's answers and a history row's certificate, each page on its own; the certificate's
// error curve drawn for paper.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFile>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPrintDialog>
#include <QPrinter>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextTable>
#include <QTranslator>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "presentation/certificate.h"
#include "results_store/default_location.h"
#include "stand_app/bench_jobs.h"
#include "presentation/error_curve.h"
#include "stand_app/certificate_print.h"
#include "stand_app/flow_chart.h"
#include "stand_app/qt_translation.h"
#include "stand_app/setup_checks.h"
#include "stand_app/window_operator.h"
// The window's pages and their texts, beside the library's sources.
#include "history_page.h"
#include "run_page.h"
#include "setup_page.h"
#include "window_texts.h"

namespace qvt::stand_app {
namespace {

using namespace std::chrono_literals;

// The questions the worker has put, as the window learns of them (by `asked`).
class Asked {
  public:
    // The callback keeps a pointer to this object, so the Asked must outlive the operator that
    // calls it. It runs on the worker's thread, hence the mutex around the count.
    std::function<void()> callback() {
        return [this] {
            {
                std::lock_guard lock(mutex_);
                ++count_;
            }
            // Notified after the lock is let go, so the woken test thread need not wait for the
            // mutex again.
            put_.notify_all();
        };
    }
    // Waits until the worker has put its `n`th question, and takes it (the worker calls
    // `asked` holding the operator's lock: this one is let go first).
    Question wait_for(WindowOperator& person, int n) {
        {
            std::unique_lock lock(mutex_);
            // The predicate looks at the count and not at the wake-up, so a question put before
            // this wait began is seen at once. The five seconds turn a question that never comes
            // into a failure and not a hang.
            if (!put_.wait_for(lock, 5s, [&] { return count_ >= n; })) {
                ADD_FAILURE() << "question " << n << " was not put";
                return {};
            }
        }
        // The two locks are never held together here: the worker holds the operator's lock and
        // then takes mutex_, so taking them the other way round could block both threads for ever.
        const auto q = person.take().question;
        if (!q) ADD_FAILURE() << "question " << n << " is not open";
        // With no question open an empty one is returned, so the test goes on to its own checks
        // and does not read an empty optional.
        return q.value_or(Question{});
    }

  private:
    std::mutex mutex_;
    std::condition_variable put_;
    // Counts each call of the callback since the object was made and is never reset, so a test
    // asks for its questions as 1, 2, 3 in the order they are put.
    int count_ = 0;
};

// Three questions are put one after another, each on a thread of its own: one is answered, one
// refused, one ended by a stop. The stop comes last because a stop source cannot be reset, and the
// ask_close after it relies on the same stop.
TEST(WindowOperator, AQuestionWaitsForItsOwnAnswerAndAStopEndsTheWait) {
    Asked asked;
    WindowOperator person(asked.callback());
    std::stop_source stop;

    // std::launch::async is needed: a deferred call would run only at get(), and the wait for its
    // question below would time out.
    auto volume = std::async(std::launch::async,
                             [&] { return person.ask_reference_volume(1, 20, stop.get_token()); });
    Question q = asked.wait_for(person, 1);
    EXPECT_EQ(q.kind, Ask::reference_volume);
    EXPECT_EQ(q.point_index, 1);
    // If the number were ignored, the worker would wake with 99 and the checks below would find
    // the question closed.
    person.answer_value(q.number + 1, "99");  // an answer meant for another question
    const auto still = person.take().question;
    ASSERT_TRUE(still) << "an answer to another question settled this one";
    EXPECT_EQ(still->number, q.number);
    // A wait of zero only looks: timeout means the worker is still blocked in its question. The
    // right answer then releases it, and the decimal comma of "20,05" is read as 20.05.
    EXPECT_EQ(volume.wait_for(0s), std::future_status::timeout);
    person.answer_value(q.number, "20,05");
    EXPECT_EQ(volume.get(), 20.05);
    EXPECT_FALSE(person.take().question) << "an answered question is no longer open";

    // Nobody will answer: the run stops rather than wait for ever.
    auto open =
        std::async(std::launch::async, [&] { return person.ask_open(1200, stop.get_token()); });
    q = asked.wait_for(person, 2);
    person.refuse(q.number);
    EXPECT_FALSE(open.get());

    // A stop ends a question nobody answers.
    auto serial = std::async(std::launch::async,
                             [&] { return person.ask_serial(0, "P@1:1", stop.get_token()); });
    // The question must be open before the stop is requested; otherwise the call could return on a
    // stop it found at its start, and waking a waiting question would go untested.
    asked.wait_for(person, 3);
    stop.request_stop();
    // Asserted before get(), which would block the whole test if the stop did not wake the worker.
    ASSERT_EQ(serial.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(serial.get());
    // After a stop the valve is not waited for: nobody says it is closed (the run then tells
    // the operator it may be open), and no question is put.
    EXPECT_FALSE(person.ask_close(stop.get_token()));
    const Happenings h = person.take();
    EXPECT_FALSE(h.question);
    EXPECT_TRUE(h.faults.empty());
}

// Two reports arrive before one take. The later progress replaces the earlier, while samples and
// results gather, so a slow window loses no flow.
TEST(WindowOperator, ProgressIsKeptForTheWindowWithEachFlowAsASample) {
    WindowOperator person;
    verify::Progress p;
    p.phase = verify::Phase::flowing;
    p.meters = {
        {0, 1200.5, 3.0, true}, {1, std::nullopt, std::nullopt, false}, {-1, 1199.0, 3.1, true}};
    person.progress(p);
    p.phase = verify::Phase::point_done;
    p.meters.clear();
    // Both results of this report come out as a single entry of h.results, and the first report,
    // which had none, adds nothing: the size checked below is 1, not 2 or 3.
    p.results.resize(2);
    person.progress(p);
    Happenings h = person.take();
    ASSERT_TRUE(h.progress);
    EXPECT_EQ(h.progress->phase, verify::Phase::point_done);
    ASSERT_EQ(h.samples.size(), 2u);  // the silent meter gave no flow
    EXPECT_EQ(h.samples[0].meter, 0);
    EXPECT_EQ(h.samples[1].meter, -1);
    EXPECT_EQ(h.results.size(), 1u);
    EXPECT_FALSE(person.take().progress) << "taken once";
}

// The clock is a variable of the test, captured by reference, so time passes only where the test
// adds to it and no real waiting is needed. The meters report a volume but no flow, so a flow that
// appears must have been worked out from the volumes.
TEST(WindowOperator, WhileTheVolumePassesTheFlowIsTheRegistersRate) {
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    WindowOperator person({}, [&] { return now; });
    verify::Progress p;
    p.phase = verify::Phase::flowing;
    p.point_index = 0;
    p.meters = {{0, std::nullopt, 1.0, true}};
    person.progress(p);
    Happenings h = person.take();
    EXPECT_TRUE(h.new_measurement);
    EXPECT_FALSE(h.live[0].flow_l_h) << "one reading has no rate";
    // A reading too soon after gives no rate, and the next is reckoned from the first.
    now += 400ms;
    // Half a litre in 0.4 s would be 4500 L/h; the operator gives no figure at all for so short a
    // time.
    p.meters = {{0, std::nullopt, 1.5, true}};
    person.progress(p);
    h = person.take();
    EXPECT_FALSE(h.live[0].flow_l_h) << "0.4 s is too short for a rate";
    now += 200ms;
    // Reckoned from the first reading: 2.0 - 1.0 = 1 L in 0.4 + 0.2 = 0.6 s, which is 1 / 0.6 *
    // 3600 = 6000 L/h. Had the early second reading become the base, it would be 0.5 L in 0.2 s,
    // or 9000.
    p.meters = {{0, std::nullopt, 2.0, true}};
    person.progress(p);
    h = person.take();
    EXPECT_FALSE(h.new_measurement);
    ASSERT_TRUE(h.live[0].flow_l_h);
    EXPECT_DOUBLE_EQ(*h.live[0].flow_l_h, 6000) << "1 L in 0.6 s";
    ASSERT_EQ(h.samples.size(), 1u);
    // The clock has not moved between making the operator and the first reading, so the sample's
    // time equals the rate's interval. Its start at one hour does not show in it.
    EXPECT_DOUBLE_EQ(h.samples[0].time_s, 0.6) << "since the operator was made";
    // A silent meter keeps no figure as if it were current; the next point starts afresh.
    p.meters = {{0, std::nullopt, std::nullopt, false}};
    person.progress(p);
    h = person.take();
    EXPECT_FALSE(h.live[0].answering);
    EXPECT_FALSE(h.live[0].flow_l_h);
    // The volume falls from 2.0 to 0.5 with the new point, so a rate carried across points would
    // be negative. The first reading of a point is only a base, as at the start.
    p.point_index = 1;
    p.meters = {{0, std::nullopt, 0.5, true}};
    person.progress(p);
    h = person.take();
    EXPECT_TRUE(h.new_measurement);
    EXPECT_FALSE(h.live[0].flow_l_h);
}

TEST(WindowOperator, TypedLitres) {
    // A point or a comma may part the decimals and spaces around the figure are dropped; zero and
    // below are refused. "1e3" and "nan" are listed because a general number parser would take
    // them, and "20 л" because such a parser may stop at the unit and return 20.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"20", 20.0},           {"20.05", 20.05},      {"20,05", 20.05},        {" 19,9 ", 19.9},
        {"0", std::nullopt},    {"-1", std::nullopt},  {"1e3", std::nullopt},   {"", std::nullopt},
        {"20 л", std::nullopt}, {"nan", std::nullopt}, {"1,2,3", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(typed_litres(text), expected) << text;
}

TEST(SetupChecks, PointOutWhatWouldSpoilTheRecordBeforeTheStart) {
    // Each string in the two lists is a fragment that must occur somewhere in the messages of its
    // kind. An empty list is a demand too: no message of that kind may be given.
    struct Case {
        const char* what;
        std::vector<SetupMeter> meters;
        std::vector<std::string> blocking_has;
        std::vector<std::string> warnings_has;
    };
    // In the good row the reference has no serial and is not blamed for it, and the spaces and
    // line end around "A-2" do no harm. In the last row two meters have 2.1 and one has 1.9, so
    // the odd one is named with its version and the common version is given beside it, as a
    // warning that does not block the start.
    const Case cases[] = {
        {"good",
         {{"P@1:1", "A-1", "2.1", false},
          {"P@1:2", " A-2\r\n", "2.1", false},
          {"P@1:3", "", "2.1", true}},
         {},
         {}},
        {"a serial twice, whatever the spaces around it",
         {{"P@1:1", "AB-7\t", "", false}, {"P@1:2", " AB-7 ", "", false}},
         {"AB-7", "P@1:1, P@1:2"},
         {}},
        // As the procedure, the store and the history compare them: letter case counts.
        {"serials that differ in case", {{"P@1:1", "ab-7", "", false}, {"P@1:2", "AB-7", "", false}},
         {},
         {}},
        {"a missing serial", {{"P@1:1", " ", "", false}}, {"P@1:1"}, {}},
        {"the reference alone", {{"P@1:3", "", "", true}}, {"Нет ни одного"}, {}},
        {"the same meter twice",
         {{"P@1:1", "A", "", false}, {"P@1:1", "B", "", false}},
         {"дважды"},
         {}},
        {"one version differs",
         {{"P@1:1", "A", "2.1", false}, {"P@1:2", "B", "2.1", false}, {"P@1:4", "C", "1.9", false}},
         {},
         {"P@1:4 (1.9)", "(2.1)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const SetupProblems p = check_setup(c.meters);
        // Messages are joined with a line end between them, so a fragment cannot match by running
        // from one message into the next.
        const auto joined = [](const std::vector<std::string>& v) {
            std::string s;
            for (const auto& x : v) s += x + "\n";
            return s;
        };
        // Comparing emptiness catches a message that was not expected, which the search for
        // fragments below would pass over.
        EXPECT_EQ(p.blocking.empty(), c.blocking_has.empty()) << joined(p.blocking);
        for (const std::string& part : c.blocking_has) {
            EXPECT_NE(joined(p.blocking).find(part), std::string::npos) << joined(p.blocking);
        }
        EXPECT_EQ(p.warnings.empty(), c.warnings_has.empty()) << joined(p.warnings);
        for (const std::string& part : c.warnings_has) {
            EXPECT_NE(joined(p.warnings).find(part), std::string::npos) << joined(p.warnings);
        }
    }
    // Only the ends are trimmed; the space inside a serial is part of it.
    EXPECT_EQ(clean_serial("\t SN 1 \r\n"), "SN 1");
}

TEST(WindowTexts, TypedAddressesAndRanges) {
    // A single number is a range of one, first equal to last. Both ends must lie in 1 to 255 and
    // stand in rising order. "0005" is refused although its value is 5: the length of what was
    // typed counts as well.
    const std::pair<const char*, std::optional<poll::ByteRange>> ranges[] = {
        {"1-16", poll::ByteRange{1, 16}},
        {"5", poll::ByteRange{5, 5}},
        {"1..16", poll::ByteRange{1, 16}},
        {" 3 - 7 ", poll::ByteRange{3, 7}},
        {"255", poll::ByteRange{255, 255}},
        {"0", std::nullopt},
        {"256", std::nullopt},
        {"0005", std::nullopt},
        {"16-1", std::nullopt},
        {"1-2-3", std::nullopt},
        {"", std::nullopt},
        {"-5", std::nullopt},
        {"+5", std::nullopt},
        {"1,5", std::nullopt},
    };
    for (const auto& [text, expected] : ranges) {
        const auto got = byte_range(QString::fromUtf8(text));
        // Asserted, not expected: the block below reads through both optionals, and this is what
        // makes sure that expected holds a value whenever got does.
        ASSERT_EQ(got.has_value(), expected.has_value()) << text;
        if (got) {
            EXPECT_EQ(got->first, expected->first) << text;
            EXPECT_EQ(got->last, expected->last) << text;
        }
    }
    using Pair = std::pair<std::uint8_t, std::uint8_t>;
    // A pair names one meter, so a range in its second half is refused, as are a third part, a
    // missing part and a zero.
    const std::pair<const char*, std::optional<Pair>> pairs[] = {
        {"1:5", Pair{1, 5}},     {" 2 : 17 ", Pair{2, 17}}, {"1:1-2", std::nullopt},
        {"1:5:6", std::nullopt}, {"1", std::nullopt},       {"1:0", std::nullopt},
    };
    for (const auto& [text, expected] : pairs) {
        EXPECT_EQ(pair_of(QString::fromUtf8(text)), expected) << text;
    }
}

// The meters are remembered as "PORT@SKU:ADR"; a port's name may hold '@' itself.
TEST(SetupPage, RemembersTheMetersAndTheReferenceWhateverThePortIsCalled) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QSettings settings(dir.filePath(QStringLiteral("stand.ini")), QSettings::IniFormat);
    // Only the first two entries can be used. The port ends at the last '@', so the first one's
    // port is "/dev/pts/a@b". The others lack a port, have 300 where a byte is needed, or have no
    // address at all.
    settings.setValue(
        QStringLiteral("setup/meters"),
        QStringList{QStringLiteral("/dev/pts/a@b@1:3"), QStringLiteral("COM3@1:1"),
                    QStringLiteral("@1:2"), QStringLiteral("COM3@1:300"), QStringLiteral("COM3")});
    // The reference is remembered as a place in the list of meters, counted from zero, so it holds
    // only as long as the order of the list is kept.
    settings.setValue(QStringLiteral("setup/reference"), 0);
    StandEnvironment env;
    env.settings = &settings;
    QWidget window;
    SetupPage page(env, &window, {});
    // The test owns the page's widget, and being declared after the page it is destroyed before
    // it. The settings stand above both, since the page uses them through a plain pointer.
    const std::unique_ptr<QWidget> widgets(page.widget());
    page.load_choices();
    QStringList references;
    for (const QRadioButton* b : page.widget()->findChildren<QRadioButton*>()) {
        if (b->accessibleName().startsWith(QStringLiteral("Эталон: "))) {
            // The star marks the checked button, so one comparison of lists checks the addresses,
            // their order and the chosen reference together.
            references << b->accessibleName() + (b->isChecked() ? QStringLiteral(" *") : QString());
        }
    }
    EXPECT_EQ(references, (QStringList{QStringLiteral("Эталон: /dev/pts/a@b@1:3 *"),
                                       QStringLiteral("Эталон: COM3@1:1")}));
    // Saving writes back what was loaded: the three unusable entries are gone from the settings,
    // and the reference still points at the same meter.
    page.save_choices();
    EXPECT_EQ(settings.value(QStringLiteral("setup/meters")).toStringList(),
              (QStringList{QStringLiteral("/dev/pts/a@b@1:3"), QStringLiteral("COM3@1:1")}));
    EXPECT_EQ(settings.value(QStringLiteral("setup/reference")).toInt(), 0);
}

// The banner gives the run only what it can use: a volume above zero, a serial that is not
// blank; what was typed stays while the same question is shown again.
TEST(RunPage, TheBannerTakesOnlyAnAnswerThatCanBeUsed) {
    std::vector<std::pair<int, std::string>> answers;
    RunPage::Actions actions;
    actions.answer = [&](int number, std::string value) { answers.emplace_back(number, value); };
    StandEnvironment env;
    QWidget window;
    RunPage page(env, &window, std::move(actions));
    const std::unique_ptr<QWidget> widgets(page.widget());
    verify::RunSetup setup;
    // Two points, because the questions below are about point_index 1, which must exist in the
    // plan.
    setup.plan.points = {{36000, 20, 10, 1, 1, 2.0, 9}, {18000, 10, 10, 1, 1, 2.0, 14}};
    setup.meters = {{"P", 1, 1}};
    setup.serials = {"SN-1"};
    page.begin(setup);
    auto* banner = page.widget()->findChild<QWidget*>(QStringLiteral("banner"));
    auto* input = page.widget()->findChild<QLineEdit*>(QStringLiteral("banner_input"));
    auto* hint = page.widget()->findChild<QLabel*>(QStringLiteral("banner_hint"));
    auto* button = page.widget()->findChild<QPushButton*>(QStringLiteral("banner_button"));
    auto* messages = page.widget()->findChild<QPlainTextEdit*>(QStringLiteral("messages"));
    ASSERT_TRUE(banner && input && hint && button && messages);

    // Shows the page a question as the window would after taking it from the operator. The same
    // number means the same question shown again; a new number means a new question.
    const auto ask = [&](Ask kind, int number) {
        Happenings h;
        Question q;
        q.kind = kind;
        q.number = number;
        q.point_index = 1;
        q.target_l = 10;
        q.address = "P@1:1";
        h.question = q;
        page.show(h);
    };
    struct Case {
        Ask kind;
        const char* refused;
        const char* hint_has;
        const char* typed;
        const char* given;
    };
    // What is handed on differs by kind: a volume goes as it was typed, with its spaces and comma,
    // while a serial goes trimmed, " SN-9\t" becoming "SN-9".
    const Case cases[] = {
        {Ask::reference_volume, "0", "больше нуля", " 10,02 ", " 10,02 "},
        {Ask::reference_volume, "10 л", "больше нуля", "9.98", "9.98"},
        {Ask::serial, " \t ", "не может быть пустым", " SN-9\t", "SN-9"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        answers.clear();
        ask(c.kind, ++number);
        // isHidden() and not isVisible(): the page is never shown on the screen here, so
        // isVisible() would be false even for an open banner.
        EXPECT_FALSE(banner->isHidden());
        input->setText(QString::fromUtf8(c.refused));
        // A refused answer must leave everything as it was: nothing handed on, the banner still
        // open, and the hint saying what is wanted.
        button->click();
        EXPECT_TRUE(answers.empty());
        EXPECT_FALSE(banner->isHidden());
        EXPECT_TRUE(hint->text().contains(QString::fromUtf8(c.hint_has)))
            << hint->text().toStdString();
        input->setText(QString::fromUtf8(c.typed));
        ask(c.kind, number);  // the window looked again before the answer
        EXPECT_EQ(input->text(), QString::fromUtf8(c.typed)) << "the typing was kept";
        button->click();
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0], (std::pair<int, std::string>{number, c.given}));
        EXPECT_TRUE(banner->isHidden());
    }
    // The operator reads points counted from one, so point_index 1 is written as point 2. The
    // volume appears in the log without the spaces it was typed with.
    EXPECT_TRUE(
        messages->toPlainText().contains(QStringLiteral("Объём по эталону для точки 2: 10,02 л")))
        << messages->toPlainText().toStdString();

    // The valve's questions take no value.
    answers.clear();
    // The button alone is the answer here; it is handed on as the question's number with an empty
    // text.
    ask(Ask::open_valve, ++number);
    EXPECT_TRUE(input->isHidden());
    button->click();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], (std::pair<int, std::string>{number, ""}));
}

// A history row's certificate is its meter's of that run: not another run's of the same meter,
// nor another meter's of the same run whose serial begins the same; its time may be a second
// before the store's.
TEST(HistoryPage, ARunsCertificateIsFoundByItsMeterAndRun) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const auto started = std::chrono::sys_days{std::chrono::year{2026} / 3 / 14} + 9h + 30min;
    // Makes a file under the name a certificate of that serial and time would have. Its content is
    // no more than the run's id in a table cell, which is enough for the search to recognise the
    // run.
    const auto write = [&](const std::string& serial, std::chrono::system_clock::time_point at,
                           const std::string& run_id) {
        const QString path =
            dir.filePath(QString::fromStdString(poll::certificate_file_name(serial, at)));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(("<html><td>" + run_id + "</td></html>").c_str());
        return path;
    };
    write("SN-1", started - 24h, "run-earlier");
    // The tempting wrong match: the same run, exactly the run's start time, and a serial that
    // begins with "SN-1". The right file below is a second off, so neither the time nor the start
    // of the name can decide alone.
    write("SN-10", started, "run-A");
    const QString certificate = write("SN-1", started - 1s, "run-A");

    results::HistoryEntry entry;
    entry.meter.serial = "SN-1";
    entry.run.run_id = "run-A";
    entry.run.started_at = std::chrono::time_point_cast<std::chrono::milliseconds>(started);
    EXPECT_EQ(certificate_of(dir.path(), entry), certificate);
    EXPECT_EQ(certificate_of(QString(), entry), QString()) << "no folder chosen";
    // Files of SN-1 exist, but none holds this run's id, so nothing is returned rather than the
    // nearest in time.
    entry.run.run_id = "run-without-certificate";
    EXPECT_EQ(certificate_of(dir.path(), entry), QString());
    // Both halves exist, but in different files: run-earlier is in a certificate of SN-1. The
    // serial and the run must match in the same file.
    entry.meter.serial = "SN-10";
    entry.run.run_id = "run-earlier";
    EXPECT_EQ(certificate_of(dir.path(), entry), QString());

    // A run whose store noted its file: that file, wherever it is, and nothing else looked at;
    // a noted file that is gone is not replaced by a guess.
    QTemporaryDir elsewhere;
    const QString noted = elsewhere.filePath(QStringLiteral("renamed.html"));
    // The copy's name follows no pattern, so it can be found only by the path noted in the entry.
    // The original stays in the folder, where the search above did find it.
    QFile(certificate).copy(noted);
    entry.meter.serial = "SN-1";
    entry.run.run_id = "run-A";
    entry.certificates = {noted.toStdString()};
    EXPECT_EQ(certificate_of(dir.path(), entry), noted);
    // The folder still holds a certificate of this meter and run, so an empty answer shows that a
    // noted path switches the search off.
    QFile::remove(noted);
    EXPECT_EQ(certificate_of(dir.path(), entry), QString());
}

TEST(FlowChart, RoundTicksCoverTheRangeInOneTwoFiveSteps) {
    // The range is 1237, and a quarter of it is about 309; the step comes out as 500, the next one
    // up in 1, 2, 5 steps after 200.
    const auto t = round_ticks(-3, 1234, 4);
    ASSERT_GE(t.size(), 2u);
    EXPECT_LE(t.front(), -3);
    EXPECT_GE(t.back(), 1234);
    EXPECT_DOUBLE_EQ(t[1] - t[0], 500);
    EXPECT_EQ(round_ticks(5, 5, 4).size() >= 2, true) << "a flat line still has an axis";
    // A range without an end has no step, so the list is empty and a caller must not take the
    // first tick for granted.
    EXPECT_TRUE(round_ticks(0, std::numeric_limits<double>::infinity(), 4).empty());
}

// Five lines that all end at zero (the valve closed): each name is drawn in its line's
// colour beside the plot, none pushed below the plot onto the time axis's labels or off the
// widget, nor past its right edge.
TEST(FlowChart, EveryLineIsNamedBesideThePlot) {
    FlowChart chart;
    // The size is fixed because the pixel limits below are reckoned from the same 500 and 160.
    chart.resize(500, 160);
    const std::vector<QString> names = {QStringLiteral("1:1 SN-A1"), QStringLiteral("1:2 SN-B2"),
                                        QStringLiteral("1:3 SN-C3"), QStringLiteral("1:4 SN-D4"),
                                        QStringLiteral("1:5 SN-0123456789-LONG")};
    // The names come first: add() refers to a line by its place in this list.
    chart.set_series(names);
    for (int i = 0; i < 5; ++i) {
        // Every line drops from 36000 to 0 at the same moment, so all five names want the same
        // height at the foot of the plot and have to be spread out.
        chart.add(i, 0, 36000);
        chart.add(i, 20, 0);
    }
    const QImage image = chart.grab().toImage();
    const QFontMetrics fm(chart.font());
    // The plot's edges are worked out here from the chart's font: a sample label and 8 pixels at
    // the right, two lines of text and 6 pixels below. They must go along with the chart's own
    // margins if those change.
    const int plot_right = 500 - fm.horizontalAdvance(QStringLiteral("0000 SN-000000")) - 8;
    const int plot_bottom = 160 - (fm.height() * 2 + 6);
    // Colours of the names, as the chart paints them: blue, vermilion, green, purple, sky.
    const QColor colours[] = {QColor(0, 114, 178), QColor(213, 94, 0), QColor(0, 158, 115),
                              QColor(204, 121, 167), QColor(86, 180, 233)};
    for (int i = 0; i < 5; ++i) {
        int near = 0;
        for (int y = 0; y <= plot_bottom + fm.descent(); ++y) {
            for (int x = plot_right + 2; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // The comparison binds tighter than +=, so each pixel adds 0 or 1. A summed
                // difference below 40 allows for softened edges of letters; the closest two
                // colours, blue and green, are 107 apart, so no pixel counts for both.
                near += std::abs(c.red() - colours[i].red()) +
                            std::abs(c.green() - colours[i].green()) +
                            std::abs(c.blue() - colours[i].blue()) <
                        40;
            }
        }
        EXPECT_GT(near, 15) << names[static_cast<std::size_t>(i)].toStdString()
                            << " is not drawn beside the plot";
    }
    EXPECT_TRUE(chart.summary().contains(QStringLiteral("1:1 SN-A1: 0 л/ч")))
        << chart.summary().toStdString();
    // The newest sample replaces the 0 in the summary. It is written with a real minus sign
    // (U+2212) and a decimal comma, so a search for "-0.5" would not find it.
    chart.add(0, 21, -0.5);
    EXPECT_TRUE(chart.summary().contains(QStringLiteral("1:1 SN-A1: \u22120,5 л/ч")))
        << "figures as the window writes them: " << chart.summary().toStdString();
}

TEST(CertificatePrint, TheErrorCurveIsDrawnForPaper) {
    // With limits of 2 % at both flows, 0.8 lies inside and -2.6 outside, so the curve has a
    // passing and a failing point to draw.
    const std::vector<poll::CurvePoint> points = {
        {"1", 300, 0.8, 0.2, verify::PointVerdict::pass},
        {"2", 3000, -2.6, 0.2, verify::PointVerdict::fail}};
    const std::vector<poll::MpeAtFlow> mpe = {{300, 2}, {3000, 2}};
    const QString svg = QString::fromStdString(
        poll::render_error_curve(points, mpe, "кривая SN-1", poll::Language::russian));
    const QImage image = draw_svg_figure(svg, 800);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), 800);
    int dark = 0;
    for (int y = 0; y < image.height(); ++y) {
        // Each pixel darker than middle grey adds one. The count has bounds on both sides: too few
        // means that the texts or lines are missing, and more than a quarter of the image means
        // that the background itself came out dark.
        for (int x = 0; x < image.width(); ++x) dark += qGray(image.pixel(x, y)) < 128;
    }
    EXPECT_GT(dark, 2000) << "axes, ticks, labels and markers are drawn";
    EXPECT_LT(dark, image.width() * image.height() / 4);

    // Three figures that cannot be drawn: an element left open, a root that is not svg, and a view
    // box of zero width, which gives no proportion to scale by. Each gives a null image.
    EXPECT_TRUE(draw_svg_figure(QStringLiteral("<svg><rect/>"), 800).isNull());
    EXPECT_TRUE(draw_svg_figure(QStringLiteral("<html/>"), 800).isNull());
    EXPECT_TRUE(draw_svg_figure(QStringLiteral("<svg viewBox=\"0 0 0 10\"></svg>"), 800).isNull());

    const QString page = QStringLiteral("<html><body><h1>Сертификат SN-1</h1>") + svg +
                         QStringLiteral("<p>after</p></body></html>");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(dir.filePath(QStringLiteral("page.pdf")));
    const auto doc = printable_certificate(page, printer);
    const QString text = doc->toPlainText();
    EXPECT_TRUE(text.contains(QStringLiteral("Сертификат SN-1")));
    EXPECT_TRUE(text.contains(QStringLiteral("after")));
    // The word is in the title given to the curve above. Finding it in the document's text would
    // mean the svg's markup was left to the rich text and its labels spilled onto the page as
    // words.
    EXPECT_FALSE(text.contains(QStringLiteral("кривая")))
        << "the figure's own texts are in its image";
    EXPECT_FALSE(text.contains(QStringLiteral("Погрешность, %")));
    // The picture must be held by the document itself under the name its text refers to, or the
    // figure's place would print empty.
    EXPECT_FALSE(
        doc->resource(QTextDocument::ImageResource, QUrl(QStringLiteral("qvt-figure-1"))).isNull());
}

// A certificate's results table printed on A4: its headings break only between words (with
// too little width Qt's rich text breaks a word anywhere: "Погрешност" over "ь E, %"). The
// page is printed to PDF and read back with pdftotext.
TEST(CertificatePrint, TheResultsHeadingsKeepTheirWordsWhole) {
    const QString pdftotext = QStandardPaths::findExecutable(QStringLiteral("pdftotext"));
    if (pdftotext.isEmpty()) {
        GTEST_SKIP() << "pdftotext reads the printed page back: not found (Debian's poppler-utils, "
                        "which scripts/deps.sh installs, enables this test)";
    }
    verify::Run run;
    run.plan.name = "два режима";
    run.plan.reference_uncertainty_percent = 0.1;
    run.plan.points = {{36000, 20, 10, 1, 1, 2.0, 9}, {18000, 10, 10, 1, 1, 2.0, 14}};
    run.station = "stand-1";
    run.status = verify::RunStatus::finished;
    verify::MeterResult m;
    m.identity = {"/dev/ttyUSB0", 1, 1, "SN-PLUS", "217.00.3.14", "217.00.3.14"};
    for (int i = 0; i < 2; ++i) {
        verify::PointResult r;
        r.point_index = i;
        r.nominal_flow_l_h = run.plan.points[static_cast<std::size_t>(i)].flow_l_h;
        // A little off the round flow, so that the mean flow's column gets a figure with decimals
        // to hold.
        r.mean_flow_l_h = r.nominal_flow_l_h - 30.6;
        r.v_ref_l = 26.92;
        r.v_meter_l = 27.13;
        // Agrees with the volumes above: (27.13 - 26.92) / 26.92 is about 0.78 %, within the 2 %
        // limit, hence the pass below.
        r.error_percent = 0.78;
        r.uncertainty_percent = 0.11;
        r.mpe_percent = 2;
        r.verdict = verify::PointVerdict::pass;
        m.points.push_back(r);
    }
    run.meters.push_back(m);
    const QString html = QString::fromStdString(
        poll::render_certificate(run, run.meters[0], poll::Language::russian));

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString pdf = dir.filePath(QStringLiteral("certificate.pdf"));
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(pdf);
    // Paper and margins are set before the document is made from this printer. A4 is 210 mm wide,
    // so 186 mm are left for the nine columns.
    printer.setPageSize(QPageSize(QPageSize::A4));
    printer.setPageMargins(QMarginsF(12, 12, 12, 12), QPageLayout::Millimeter);
    const auto doc = printable_certificate(html, printer);
    EXPECT_EQ(doc->pageCount(), 1);

    QStringList headings;
    for (QTextFrame* frame : doc->rootFrame()->childFrames()) {
        auto* table = qobject_cast<QTextTable*>(frame);
        // The results table is told from the certificate's other tables by its nine columns. A
        // column added to it would leave the list empty and fail the size check below, not pass
        // unnoticed.
        if (!table || table->columns() != 9) continue;
        for (int c = 0; c < table->columns(); ++c) {
            QTextCursor cell = table->cellAt(0, c).firstCursorPosition();
            // Moving the position while keeping the anchor selects the whole cell, from its first
            // place to its last.
            cell.setPosition(table->cellAt(0, c).lastCursorPosition().position(),
                             QTextCursor::KeepAnchor);
            headings << cell.selectedText();
        }
    }
    ASSERT_EQ(headings.size(), 9) << "the results table's headings";
    ASSERT_TRUE(headings.contains(QStringLiteral("Погрешность E, %")))
        << headings.join(QStringLiteral(" | ")).toStdString();

    doc->print(&printer);
    QProcess read;
    // The lone dash sends the text to standard output, and -layout keeps it placed as on the page.
    read.start(pdftotext, {QStringLiteral("-layout"), pdf, QStringLiteral("-")});
    ASSERT_TRUE(read.waitForFinished(30000));
    const QString text = QString::fromUtf8(read.readAllStandardOutput());
    ASSERT_TRUE(text.contains(QStringLiteral("Результаты по точкам"))) << text.toStdString();
    for (const QString& heading : headings) {
        // Headings may wrap between words, so each word is looked for by itself: one broken across
        // lines is not found whole. The no-break space is named apart because \s does not match it
        // unless Unicode properties are asked for.
        for (const QString& word : heading.split(
                 QRegularExpression(QStringLiteral("[\\s\\x{00A0}]+")), Qt::SkipEmptyParts)) {
            EXPECT_TRUE(text.contains(word))
                << "\"" << word.toStdString() << "\" of \"" << heading.toStdString()
                << "\" is broken on the page:\n"
                << text.toStdString();
        }
    }
}

// Qt's own print dialog (on Linux, Qt's widgets) in Russian like the rest of the window: its
// buttons and labels from Qt's Russian translation.
TEST(QtTranslation, QtsPrintDialogSpeaksRussian) {
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!QFile::exists(folder + QStringLiteral("/qtbase_ru.qm"))) {
        GTEST_SKIP() << "Qt's Russian translation is not in " << folder.toStdString()
                     << " (Debian's qt6-translations-l10n, which scripts/deps.sh installs, "
                        "enables this test)";
    }
    // A new dialog is made at each call, because its texts are fetched when it is built; one made
    // before the translation would not show it. The dialog is never opened, its texts are only
    // read.
    const auto texts = [] {
        QPrinter printer;
        QPrintDialog dialog(&printer);
        QStringList seen{dialog.windowTitle()};
        for (const QAbstractButton* b : dialog.findChildren<QAbstractButton*>()) seen << b->text();
        for (const QLabel* l : dialog.findChildren<QLabel*>()) seen << l->text();
        return seen.join(QStringLiteral(" | "));
    };
    // Read before the translator is installed: the check for "&Print" shows that the texts really
    // were English, without which the absence of "Print" later would prove nothing.
    const QString english = texts();
    QTranslator* translator = install_qt_translation(*QCoreApplication::instance());
    ASSERT_NE(translator, nullptr);
    const QString russian = texts();
    // The translator belongs to the whole application, so it is taken out and deleted here; tests
    // run later in the same process would otherwise see Qt's texts in Russian.
    QCoreApplication::removeTranslator(translator);
    delete translator;
    EXPECT_TRUE(english.contains(QStringLiteral("&Print"))) << english.toStdString();
    for (const QString& word : {QStringLiteral("Печать | "), QStringLiteral("&Печать"),
                                QStringLiteral("Отмена"), QStringLiteral("Количество копий:")}) {
        EXPECT_TRUE(russian.contains(word))
            << word.toStdString() << " in " << russian.toStdString();
    }
    EXPECT_FALSE(russian.contains(QStringLiteral("Print"))) << russian.toStdString();
}

}  // namespace
}  // namespace qvt::stand_app
