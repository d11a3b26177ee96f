#include "stand_app/stand_window.h"

#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QStatusBar>
#include <QTabWidget>
#include <QTimer>
#include <QUrl>
#include <mutex>

#include "history_page.h"
#include "results_store/default_location.h"
#include "results_store/server_store.h"
#include "results_store/sqlite_results_store.h"
#include "run_page.h"
#include "serial_link/port_list.h"
#include "setup_page.h"
#include "stand_app/bench_jobs.h"
#include "stand_app/certificate_print.h"
#include "stand_app/window_operator.h"
#include "verification_session/session.h"
#include "window_texts.h"

namespace qvt::stand_app {

StandEnvironment system_environment(QSettings* settings) {
    StandEnvironment env;
    env.settings = settings;
    env.ports = [] { return list_serial_ports(); };
    env.default_database = qs(results::default_results_path().value_or(std::string()));
    env.default_certificates =
        QDir(QDir::homePath()).filePath(QStringLiteral("Сертификаты поверки"));
    env.confirm = [](QWidget* parent, const QString& title, const QString& text) {
        return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::No) == QMessageBox::Yes;
    };
    env.open_file = [](const QString& path) {
        return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    };
    env.print = [](QWidget* parent, const QString& path) {
        return print_certificate(parent, path);
    };
    env.choose_file = [](QWidget* parent, const QString& title, bool folder) {
        return folder ? QFileDialog::getExistingDirectory(parent, title)
                      : QFileDialog::getOpenFileName(parent, title);
    };
    return env;
}

// The window: its pages in tabs, the jobs on their workers (a scan, a run, a server's history),
// what goes between the pages, the closing, and the sending to the site's server.
struct StandWindow::Impl {
    StandWindow* window;
    StandEnvironment env;

    QTabWidget* tabs = nullptr;
    std::unique_ptr<SetupPage> setup;
    std::unique_ptr<RunPage> run;
    std::unique_ptr<HistoryPage> history;
    QTimer* refresh = nullptr;

    // The site's server, when the results' setting names one (kept while the window is open).
    std::unique_ptr<verify::StandStores> server_results;
    QLabel* sending_label = nullptr;
    int sending_tick = 0;

    // The scan.
    Worker scan_worker;
    std::mutex scan_mutex;
    std::vector<FoundMeter> scan_found;  // not yet shown
    std::size_t scan_done = 0;
    bool scanning = false;

    // The run. Its operator is shared with the run's thread, which may outlive a window closed
    // before it ended.
    std::shared_ptr<WindowOperator> person;
    Worker run_worker;
    bool running = false;
    bool stopping = false;
    bool closing = false;     // the operator closed the window during a run: it closes when
                              // the run has ended, or after kCloseWaitMs whatever it does
    bool left_running = false;  // the run's thread was left to end with the process

    // A server's history is read off the window's thread.
    Worker history_worker;
    int history_request = 0;

    explicit Impl(StandWindow* w, StandEnvironment e) : window(w), env(std::move(e)) {}

    void build();

    void start_scan();
    void take_scan();
    void scan_finished(ScanEnd end);

    void start_run();
    void take_happenings();
    void ask_stop();
    void run_finished(verify::VerificationEnd end);
    void new_run();

    bool use_server(verify::VerificationJob& job);
    void show_sending();

    void find_history(const std::string& serial);
};

StandWindow::StandWindow(StandEnvironment environment, QWidget* parent)
    : QMainWindow(parent), impl_(std::make_unique<Impl>(this, std::move(environment))) {
    setWindowTitle(QStringLiteral("Tarvemo QVT Stand — поверка счётчиков"));
    impl_->build();
    impl_->setup->load_choices();
}

StandWindow::~StandWindow() {
    // The workers stop and are joined before the widgets they tell go.
    impl_->scan_worker.stop();
    impl_->run_worker.stop();
    impl_->history_worker.stop();
}

bool StandWindow::busy() const {
    return impl_->scanning || impl_->running;
}

bool StandWindow::left_work_running() const {
    return impl_->left_running;
}

void StandWindow::closeEvent(QCloseEvent* event) {
    Impl& d = *impl_;
    if (d.running) {
        // The window's thread never waits for the run: it is asked to stop, and the window
        // closes when it has ended (at most kCloseWaitMs from here, whatever a valve does).
        if (!d.closing) {
            if (!d.env.confirm(this, QStringLiteral("Поверка идёт"),
                               QStringLiteral("Идёт поверка. Остановить её и закрыть окно? "
                                              "Результаты незавершённой точки не сохранятся."))) {
                event->ignore();
                return;
            }
            d.closing = true;
            d.setup->save_choices();
            d.stopping = true;
            d.run->show_stopping(
                QStringLiteral("Остановка поверки; окно закроется, как только она завершится."));
            d.run_worker.request_stop();
            QPointer<StandWindow> self(this);
            QTimer::singleShot(kCloseWaitMs, this, [self] {
                if (!self || !self->impl_->running) return;
                // Left to end with the process, which owns everything it touches.
                self->impl_->run_worker.abandon();
                self->impl_->running = false;
                self->impl_->left_running = true;
                self->close();
            });
        }
        event->ignore();
        return;
    }
    if (!d.closing) d.setup->save_choices();
    d.scan_worker.stop();
    d.run_worker.stop();  // a run that has ended: its thread is only let go
    event->accept();
}

void StandWindow::Impl::build() {
    tabs = new QTabWidget(window);
    tabs->setObjectName(QStringLiteral("tabs"));
    // The pages are made and added in the tabs' order: Tab goes through their fields in it.
    SetupPage::Actions setup_actions;
    setup_actions.scan = [this] { start_scan(); };
    setup_actions.cancel_scan = [this] { scan_worker.request_stop(); };
    setup_actions.start = [this] { start_run(); };
    setup = std::make_unique<SetupPage>(env, window, std::move(setup_actions));
    RunPage::Actions run_actions;
    run_actions.stop = [this] { ask_stop(); };
    run_actions.new_run = [this] { new_run(); };
    run_actions.answer = [this](int number, std::string value) {
        if (person) person->answer_value(number, std::move(value));
    };
    run = std::make_unique<RunPage>(env, window, std::move(run_actions));
    history = std::make_unique<HistoryPage>(
        env, window, [this](const std::string& serial) { find_history(serial); });
    tabs->addTab(setup->widget(), QStringLiteral("&Подготовка"));
    tabs->addTab(run->widget(), QStringLiteral("По&верка"));
    tabs->addTab(history->widget(), QStringLiteral("&История"));
    window->setCentralWidget(tabs);
    sending_label = new QLabel(window);
    sending_label->setObjectName(QStringLiteral("sending"));
    window->statusBar()->addWidget(sending_label, 1);
    window->statusBar()->hide();  // shown with a server
    refresh = new QTimer(window);
    refresh->setInterval(100);  // tiles at most ten times a second
    QObject::connect(refresh, &QTimer::timeout, window, [this] {
        take_scan();
        take_happenings();
        if (++sending_tick % 10 == 0) show_sending();  // once a second
    });
    refresh->start();
}

// --- the scan ------------------------------------------------------------------------------

void StandWindow::Impl::start_scan() {
    if (scanning || running) return;
    std::optional<ScanJob> job = setup->scan_job();
    if (!job) return;
    job->progress = [this](std::size_t done, std::size_t) {
        std::lock_guard lock(scan_mutex);
        scan_done = done;
    };
    job->found = [this](const FoundMeter& m) {
        std::lock_guard lock(scan_mutex);
        scan_found.push_back(m);
    };
    scanning = true;
    scan_done = 0;
    setup->scan_started(*job);
    QPointer<StandWindow> w(window);
    scan_worker.start([this, job = std::move(*job), w](std::stop_token stop) {
        ScanEnd end = scan_ports(job, stop);
        QMetaObject::invokeMethod(
            w.data(), [this, end = std::move(end)]() mutable { scan_finished(std::move(end)); },
            Qt::QueuedConnection);
    });
}

void StandWindow::Impl::take_scan() {
    if (!scanning) return;
    std::vector<FoundMeter> found;
    std::size_t done = 0;
    {
        std::lock_guard lock(scan_mutex);
        found.swap(scan_found);
        done = scan_done;
    }
    setup->show_scan(done, found);
}

void StandWindow::Impl::scan_finished(ScanEnd end) {
    take_scan();
    scan_worker.stop();
    scanning = false;
    setup->scan_ended(end);
}

// --- the run -------------------------------------------------------------------------------

void StandWindow::Impl::start_run() {
    if (scanning || running) return;
    std::optional<verify::VerificationJob> job = setup->verification_job();
    if (!job) return;
    if (!use_server(*job)) return;
    setup->save_choices();

    run->begin(job->setup);
    running = true;
    stopping = false;
    tabs->setTabEnabled(0, false);
    tabs->setCurrentWidget(run->widget());
    run->focus_stop();

    QPointer<StandWindow> w(window);
    person = std::make_shared<WindowOperator>([w, this] {
        // A question is shown at once, not at the next refresh.
        if (w) {
            QMetaObject::invokeMethod(
                w.data(), [this] { take_happenings(); }, Qt::QueuedConnection);
        }
    });
    std::shared_ptr<WindowOperator> op = person;
    run_worker.start([this, job = std::move(*job), op, w](std::stop_token stop) {
        verify::VerificationEnd end;
        try {
            end = verify::run_verification_job(job, *op, stop);
        } catch (const std::exception& e) {
            end.start_failure = verify::Reason(verify::ReasonCode::store).word("detail", e.what());
        }
        if (!w) return;  // the window was closed and let this run go
        QMetaObject::invokeMethod(
            w.data(), [this, end = std::move(end)]() mutable { run_finished(std::move(end)); },
            Qt::QueuedConnection);
    });
}

void StandWindow::Impl::take_happenings() {
    if (person) run->show(person->take());
}

void StandWindow::Impl::ask_stop() {
    if (!running || stopping) return;
    if (!env.confirm(window, QStringLiteral("Остановить поверку?"),
                     QStringLiteral("Остановить поверку? Результаты незавершённой точки не "
                                    "сохранятся, поверка будет записана как прерванная."))) {
        return;
    }
    stopping = true;
    run->show_stopping(QStringLiteral("Остановка…"));
    run_worker.request_stop();
}

void StandWindow::Impl::run_finished(verify::VerificationEnd end) {
    take_happenings();
    run_worker.stop();
    running = false;
    stopping = false;
    tabs->setTabEnabled(0, true);
    run->finish(end);
    person.reset();
    if (closing && !end.start_failure) {
        QPointer<StandWindow> self(window);
        QTimer::singleShot(0, window, [self] {
            if (self) self->close();
        });
    }
}

// The next units on the same bench: the set-up as it was, without the last units' serials.
void StandWindow::Impl::new_run() {
    setup->clear_serials();
    tabs->setCurrentWidget(setup->widget());
    setup->focus_first_serial();
}

// --- the site's server ---------------------------------------------------------------------

bool StandWindow::Impl::use_server(verify::VerificationJob& job) {
    if (!results::names_server(job.database)) {
        // A file again: the stand's own store is let go, so that the run can open a file.
        server_results.reset();
        show_sending();
        return true;
    }
    if (!results::server_support_built()) {
        setup->refuse(QStringLiteral(
            "Нельзя начать: эта сборка программы не работает с сервером PostgreSQL; укажите "
            "файл базы результатов."));
        return false;
    }
    if (!server_results || server_results->server != job.database) {
        server_results.reset();
        const std::string local = ss(env.default_database);
        if (local.empty()) {
            setup->refuse(QStringLiteral(
                "Нельзя начать: нет места для базы стенда, в которой результаты хранятся до "
                "отправки на сервер."));
            return false;
        }
        try {
            server_results = verify::open_stand_stores(job.database, local);
        } catch (const std::exception& e) {
            setup->refuse(QStringLiteral("Нельзя начать: ") + qs(e.what()));
            return false;
        }
        if (const auto n = server_results->aborted_at_open().size(); n > 0) {
            run->say(
                QStringLiteral("Незавершённых прежних поверок отмечено прерванными: %1.").arg(n));
        }
    }
    job.store = server_results->forwarding;
    show_sending();
    return true;
}

void StandWindow::Impl::show_sending() {
    if (!server_results) {
        window->statusBar()->hide();
        return;
    }
    const results::ForwardingStatus st = server_results->forwarding->status();
    QString text;
    if (st.unsent_records == 0) {
        text = QStringLiteral("Сервер результатов: все результаты отправлены.");
    } else {
        text = QStringLiteral("Не отправлено на сервер результатов: %1 (записей: %2); они "
                              "хранятся на стенде и будут отправлены, когда сервер ответит.")
                   .arg(st.unsent_results)
                   .arg(st.unsent_records);
        if (!st.last_error.empty()) text += QStringLiteral(" Причина: ") + qs(st.last_error);
    }
    if (sending_label->text() != text) sending_label->setText(text);
    window->statusBar()->show();
}

// --- history -------------------------------------------------------------------------------

void StandWindow::Impl::find_history(const std::string& serial) {
    // The file or the server, and the certificates' files, are read on a worker: the window
    // goes on. A search still under way is let go, not waited for: its answer is dropped.
    const std::string database = ss(setup->database());
    const bool server = results::names_server(database);
    history->show_waiting(server);
    const int request = ++history_request;
    const std::string local = ss(env.default_database);
    const QString folder = setup->certificates_folder();
    QPointer<StandWindow> w(window);
    history_worker.abandon();
    history_worker.start([this, w, request, database, local, serial, folder,
                          server](std::stop_token stop) {
        results::HistoryAnswer answer;
        QStringList certificates;
        std::string failure;
        try {
            answer = verify::read_history(database, local, serial, stop);
            for (const results::HistoryEntry& e : answer.entries)
                certificates << certificate_of(folder, e);
        } catch (const std::exception& e) {
            failure = e.what();
        }
        if (!w) return;
        QMetaObject::invokeMethod(
            w.data(),
            [this, request, serial, server, answer = std::move(answer),
             certificates = std::move(certificates), failure] {
                if (request != history_request) return;  // a later search replaced it
                if (!failure.empty()) {
                    history->show_failure(qs(failure));
                    return;
                }
                history->show_answer(serial, answer, server, certificates);
            },
            Qt::QueuedConnection);
    });
}

}  // namespace qvt::stand_app
