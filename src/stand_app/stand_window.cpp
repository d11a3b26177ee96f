#include "stand_app/stand_window.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSettings>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <atomic>
#include <charconv>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/file_path.h"
#include "platform/os_identity.h"
#include "presentation/certificate.h"
#include "presentation/language.h"
#include "presentation/verification_words.h"
#include "results_store/default_location.h"
#include "results_store/server_store.h"
#include "results_store/sqlite_results_store.h"
#include "serial_link/port_list.h"
#include "serial_link/port_order.h"
#include "stand_app/bench_jobs.h"
#include "verification_session/session.h"
#include "stand_app/certificate_print.h"
#include "stand_app/flow_chart.h"
#include "stand_app/setup_checks.h"
#include "stand_app/window_operator.h"
#include "verification/arithmetic.h"
#include "verification/plan.h"
#include "verification/verdict.h"
#include "verification_run/stored_results.h"
#include "window_texts.h"

#ifndef QVT_VERSION
#define QVT_VERSION "unknown"
#endif

namespace qvt::stand_app {

namespace {

QLabel* big_label(QWidget* parent, int scale_percent) {
    auto* l = new QLabel(parent);
    QFont f = l->font();
    f.setPointSizeF(f.pointSizeF() * scale_percent / 100.0);
    f.setBold(true);
    l->setFont(f);
    return l;
}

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

    std::string address() const { return verify::address_text({port, sku, adr}); }
};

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

}  // namespace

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

struct StandWindow::Impl {
    StandWindow* window;
    StandEnvironment env;

    QTabWidget* tabs = nullptr;
    QWidget* setup_page = nullptr;
    QWidget* run_page = nullptr;
    QWidget* history_page = nullptr;

    // Set-up.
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

    // The run.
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
    QTimer* refresh = nullptr;

    // History.
    QLineEdit* history_serial = nullptr;
    QPushButton* history_find = nullptr;
    QTableWidget* history_table = nullptr;
    QLabel* history_status = nullptr;
    QPushButton* history_open = nullptr;
    QPushButton* history_print = nullptr;
    QStringList history_certificates;
    Worker history_worker;  // a server's history is read off the window's thread
    int history_request = 0;

    // The site's server, when the results' setting names one (kept while the window is open).
    std::unique_ptr<verify::StandStores> server_results;
    QLabel* sending_label = nullptr;
    int sending_tick = 0;

    // The jobs.
    Worker scan_worker;
    std::mutex scan_mutex;
    std::vector<FoundMeter> scan_found;  // not yet shown
    std::size_t scan_done = 0, scan_total = 0;
    bool scanning = false;

    // Shared with the run's thread, which may outlive a window closed before it ended.
    std::shared_ptr<WindowOperator> person;
    Worker run_worker;
    bool running = false;
    bool stopping = false;
    bool closing = false;     // the operator closed the window during a run: it closes when
                              // the run has ended, or after kCloseWaitMs whatever it does
    bool left_running = false;  // the run's thread was left to end with the process
    std::optional<Question> shown_question;
    verify::Plan plan;
    std::string plan_text;
    int meter_count = 0;
    bool has_reference_meter = false;
    QString certificates_folder;
    double live_target_l = 0;  // the point's volume and nominal flow, for the live figures
    double live_nominal = 0;
    std::optional<double> reference_flow, reference_passed;  // its latest, in this measurement

    explicit Impl(StandWindow* w, StandEnvironment e) : window(w), env(std::move(e)) {}

    void build();
    QWidget* build_setup();
    QWidget* build_run();
    QWidget* build_history();

    // Set-up.
    void refresh_ports();
    void add_meter(const std::string& port, std::uint8_t sku, std::uint8_t adr,
                   const std::string& version, bool focus_serial);
    void remove_meter(QPushButton* which);
    void relayout_meters();
    void show_problems();
    std::vector<SetupMeter> setup_meters() const;
    void read_plan_file();
    void start_scan();
    void take_scan();
    void scan_finished(ScanEnd end);
    void start_run();
    void load_choices();
    void save_choices();

    // The run.
    void build_tiles();
    void take_happenings();
    void show_reference();
    void show_question(const std::optional<Question>& q);
    void answer_banner();
    void ask_stop();
    void run_finished(verify::VerificationEnd end);
    void say(const QString& line);

    // The server.
    bool use_server(verify::VerificationJob& job);
    void show_sending();

    // History.
    void find_history();
    void show_history(const std::string& serial, const std::vector<results::HistoryEntry>& entries,
                      const QString& source_note);
    QString history_certificate(const results::HistoryEntry& entry) const;
};

StandWindow::StandWindow(StandEnvironment environment, QWidget* parent)
    : QMainWindow(parent), impl_(std::make_unique<Impl>(this, std::move(environment))) {
    setWindowTitle(QStringLiteral("Tarvemo QVT Stand — поверка счётчиков"));
    impl_->build();
    impl_->load_choices();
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
            d.save_choices();
            d.stopping = true;
            d.stop_button->setEnabled(false);
            d.phase_label->setText(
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
    if (!d.closing) d.save_choices();
    d.scan_worker.stop();
    d.run_worker.stop();  // a run that has ended: its thread is only let go
    event->accept();
}

void StandWindow::Impl::build() {
    tabs = new QTabWidget(window);
    tabs->setObjectName(QStringLiteral("tabs"));
    setup_page = build_setup();
    run_page = build_run();
    history_page = build_history();
    tabs->addTab(setup_page, QStringLiteral("&Подготовка"));
    tabs->addTab(run_page, QStringLiteral("По&верка"));
    tabs->addTab(history_page, QStringLiteral("&История"));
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

QWidget* StandWindow::Impl::build_setup() {
    auto* page = new QWidget;
    auto* outer = new QVBoxLayout(page);

    auto* line_box = new QGroupBox(QStringLiteral("Линия и поиск счётчиков"), page);
    auto* line = new QGridLayout(line_box);
    port_combo = new QComboBox(line_box);
    port_combo->setObjectName(QStringLiteral("port"));
    port_combo->setEditable(true);
    port_combo->setMinimumContentsLength(16);
    auto* port_label = new QLabel(QStringLiteral("По&рт:"), line_box);
    port_label->setBuddy(port_combo);
    auto* refresh_ports_button = new QPushButton(QStringLiteral("Обновить список"), line_box);
    sku_edit = new QLineEdit(QStringLiteral("1"), line_box);
    sku_edit->setObjectName(QStringLiteral("sku_range"));
    adr_edit = new QLineEdit(QStringLiteral("1-16"), line_box);
    adr_edit->setObjectName(QStringLiteral("adr_range"));
    auto* sku_label = new QLabel(QStringLiteral("S&ku:"), line_box);
    sku_label->setBuddy(sku_edit);
    auto* adr_label = new QLabel(QStringLiteral("A&dr:"), line_box);
    adr_label->setBuddy(adr_edit);
    scan_button = new QPushButton(QStringLiteral("На&йти счётчики"), line_box);
    scan_button->setObjectName(QStringLiteral("scan"));
    cancel_scan_button = new QPushButton(QStringLiteral("Отменить поиск"), line_box);
    cancel_scan_button->setObjectName(QStringLiteral("cancel_scan"));
    cancel_scan_button->setEnabled(false);
    scan_progress = new QProgressBar(line_box);
    scan_progress->setObjectName(QStringLiteral("scan_progress"));
    scan_progress->setAccessibleName(QStringLiteral("Ход поиска"));
    scan_progress->setValue(0);
    scan_status = new QLabel(line_box);
    scan_status->setObjectName(QStringLiteral("scan_status"));
    scan_status->setWordWrap(true);
    pair_edit = new QLineEdit(line_box);
    pair_edit->setObjectName(QStringLiteral("pair"));
    pair_edit->setPlaceholderText(QStringLiteral("Sku:Adr, например 1:5"));
    auto* pair_label = new QLabel(QStringLiteral("Счётчик по &адресу:"), line_box);
    pair_label->setBuddy(pair_edit);
    add_button = new QPushButton(QStringLiteral("&Добавить"), line_box);
    add_button->setObjectName(QStringLiteral("add"));
    line->addWidget(port_label, 0, 0);
    line->addWidget(port_combo, 0, 1, 1, 3);
    line->addWidget(refresh_ports_button, 0, 4);
    line->addWidget(sku_label, 1, 0);
    line->addWidget(sku_edit, 1, 1);
    line->addWidget(adr_label, 1, 2);
    line->addWidget(adr_edit, 1, 3);
    line->addWidget(scan_button, 1, 4);
    line->addWidget(scan_progress, 2, 0, 1, 4);
    line->addWidget(cancel_scan_button, 2, 4);
    line->addWidget(scan_status, 3, 0, 1, 5);
    line->addWidget(pair_label, 4, 0);
    line->addWidget(pair_edit, 4, 1, 1, 3);
    line->addWidget(add_button, 4, 4);
    outer->addWidget(line_box);

    auto* meters_group = new QGroupBox(
        QStringLiteral("Счётчики: эталон и заводские номера (сканер штрихкодов заполняет их "
                       "по очереди)"),
        page);
    auto* meters_layout = new QVBoxLayout(meters_group);
    meters_box = new QWidget(meters_group);
    meters_grid = new QGridLayout(meters_box);
    reference_group = new QButtonGroup(meters_box);
    typed_reference = new QRadioButton(
        QStringLiteral("Эталонный &объём вводится вручную (мерник, весы)"), meters_group);
    typed_reference->setObjectName(QStringLiteral("typed_reference"));
    typed_reference->setChecked(true);
    reference_group->addButton(typed_reference);
    auto* scroll = new QScrollArea(meters_group);
    scroll->setWidgetResizable(true);
    scroll->setWidget(meters_box);
    scroll->setMinimumHeight(140);
    meters_layout->addWidget(scroll);
    meters_layout->addWidget(typed_reference);
    outer->addWidget(meters_group, 1);

    auto* run_box = new QGroupBox(QStringLiteral("Поверка"), page);
    auto* form = new QFormLayout(run_box);
    // A label's letter takes the focus to its field, also where a button stands beside it.
    const auto label_for = [run_box](const QString& text, QWidget* field) {
        auto* label = new QLabel(text, run_box);
        label->setBuddy(field);
        return label;
    };
    const auto with_browse = [&](QLineEdit* edit, const QString& title, bool folder) {
        auto* row = new QWidget(run_box);
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        auto* b = new QPushButton(QStringLiteral("Выбрать…"), row);
        b->setAccessibleName(title);
        h->addWidget(edit, 1);
        h->addWidget(b);
        QObject::connect(b, &QPushButton::clicked, window, [this, edit, title, folder] {
            const QString chosen =
                env.choose_file ? env.choose_file(window, title, folder) : QString();
            if (!chosen.isEmpty()) {
                edit->setText(QDir::toNativeSeparators(chosen));
                emit edit->editingFinished();
            }
        });
        return row;
    };
    plan_edit = new QLineEdit(run_box);
    plan_edit->setObjectName(QStringLiteral("plan"));
    form->addRow(label_for(QStringLiteral("&Методика (файл плана):"), plan_edit),
                 with_browse(plan_edit, QStringLiteral("Файл плана поверки"), false));
    plan_info = new QLabel(run_box);
    plan_info->setObjectName(QStringLiteral("plan_info"));
    plan_info->setWordWrap(true);
    form->addRow(QString(), plan_info);
    station_edit = new QLineEdit(run_box);
    station_edit->setObjectName(QStringLiteral("station"));
    form->addRow(QStringLiteral("&Стенд:"), station_edit);
    operator_edit = new QLineEdit(run_box);
    operator_edit->setObjectName(QStringLiteral("operator"));
    form->addRow(QStringLiteral("Опера&тор:"), operator_edit);
    // The reference meter is a fixture of the bench: its serial number goes on the records and
    // the certificates, and is remembered with the bench's other choices.
    reference_serial_edit = new QLineEdit(run_box);
    reference_serial_edit->setObjectName(QStringLiteral("reference_serial"));
    reference_serial_edit->setPlaceholderText(
        QStringLiteral("для протоколов; не нужен, если объём вводится вручную"));
    form->addRow(QStringLiteral("Заводской номер эталона:"), reference_serial_edit);
    valve_edit = new QLineEdit(run_box);
    valve_edit->setObjectName(QStringLiteral("valve"));
    valve_edit->setPlaceholderText(QStringLiteral("пусто: кран открывает и закрывает оператор"));
    form->addRow(label_for(QStringLiteral("Про&грамма крана:"), valve_edit),
                 with_browse(valve_edit, QStringLiteral("Программа крана"), false));
    certificates_edit = new QLineEdit(env.default_certificates, run_box);
    certificates_edit->setObjectName(QStringLiteral("certificates"));
    form->addRow(label_for(QStringLiteral("Папка серти&фикатов:"), certificates_edit),
                 with_browse(certificates_edit, QStringLiteral("Папка сертификатов"), true));
    database_edit = new QLineEdit(env.default_database, run_box);
    database_edit->setObjectName(QStringLiteral("database"));
    database_edit->setToolTip(QStringLiteral(
        "Файл базы результатов стенда (в существующей папке), или сервер PostgreSQL площадки: "
        "postgresql://узел/база, host=узел dbname=база или service=имя. С сервером результаты "
        "сначала сохраняются на стенде и отправляются в "
        "фоне. Пароль сюда не вводится: он хранится в ~/.pgpass (pgpass.conf), PGPASSWORD или "
        "в файле служб."));
    form->addRow(QStringLiteral("&База результатов:"), database_edit);
    outer->addWidget(run_box);

    problems = new QLabel(page);
    problems->setObjectName(QStringLiteral("problems"));
    problems->setWordWrap(true);
    problems->setTextFormat(Qt::PlainText);
    outer->addWidget(problems);
    start_button = new QPushButton(QStringLiteral("&Начать поверку"), page);
    start_button->setObjectName(QStringLiteral("start"));
    start_button->setAutoDefault(true);
    outer->addWidget(start_button);

    QObject::connect(refresh_ports_button, &QPushButton::clicked, window,
                     [this] { refresh_ports(); });
    QObject::connect(scan_button, &QPushButton::clicked, window, [this] { start_scan(); });
    QObject::connect(cancel_scan_button, &QPushButton::clicked, window,
                     [this] { scan_worker.request_stop(); });
    const auto add_typed = [this] {
        const auto pair = pair_of(pair_edit->text());
        const QString port = port_combo->currentText().trimmed();
        if (port.isEmpty()) {
            scan_status->setText(QStringLiteral("Сначала выберите или введите порт."));
            return;
        }
        if (!pair) {
            scan_status->setText(QStringLiteral(
                "Адрес счётчика вводится как Sku:Adr, числа от 1 до 255, например 1:5."));
            return;
        }
        add_meter(ss(port), pair->first, pair->second, {}, true);
        pair_edit->clear();
    };
    QObject::connect(add_button, &QPushButton::clicked, window, add_typed);
    QObject::connect(pair_edit, &QLineEdit::returnPressed, window, add_typed);
    QObject::connect(plan_edit, &QLineEdit::editingFinished, window, [this] { read_plan_file(); });
    QObject::connect(typed_reference, &QRadioButton::toggled, window, [this] { show_problems(); });
    QObject::connect(start_button, &QPushButton::clicked, window, [this] { start_run(); });
    refresh_ports();
    return page;
}

QWidget* StandWindow::Impl::build_run() {
    auto* page = new QWidget;
    auto* outer = new QVBoxLayout(page);
    run_title = big_label(page, 130);
    run_title->setObjectName(QStringLiteral("run_title"));
    run_title->setText(QStringLiteral("Поверка не начата"));
    phase_label = new QLabel(page);
    phase_label->setObjectName(QStringLiteral("phase"));
    reference_label = new QLabel(page);
    reference_label->setObjectName(QStringLiteral("reference_flow"));
    outer->addWidget(run_title);
    outer->addWidget(phase_label);
    outer->addWidget(reference_label);

    banner = new QFrame(page);
    banner->setObjectName(QStringLiteral("banner"));
    banner->setFrameShape(QFrame::Box);
    banner->setLineWidth(3);
    banner->setAutoFillBackground(true);
    QPalette bp = banner->palette();
    bp.setColor(QPalette::Window, QColor(255, 236, 153));
    bp.setColor(QPalette::WindowText, Qt::black);
    banner->setPalette(bp);
    auto* bl = new QHBoxLayout(banner);
    banner_text = big_label(banner, 140);
    banner_text->setObjectName(QStringLiteral("banner_text"));
    banner_text->setWordWrap(true);
    banner_input = new QLineEdit(banner);
    banner_input->setObjectName(QStringLiteral("banner_input"));
    banner_input->setAccessibleName(QStringLiteral("Значение"));
    banner_hint = new QLabel(banner);
    banner_hint->setObjectName(QStringLiteral("banner_hint"));
    banner_button = new QPushButton(banner);
    banner_button->setObjectName(QStringLiteral("banner_button"));
    banner_button->setAutoDefault(true);
    QFont bf = banner_button->font();
    bf.setPointSizeF(bf.pointSizeF() * 1.3);
    bf.setBold(true);
    banner_button->setFont(bf);
    auto* texts = new QVBoxLayout;
    texts->addWidget(banner_text);
    texts->addWidget(banner_input);
    texts->addWidget(banner_hint);
    bl->addLayout(texts, 1);
    bl->addWidget(banner_button);
    banner->hide();
    outer->addWidget(banner);

    tiles_box = new QWidget(page);
    tiles_grid = new QGridLayout(tiles_box);
    auto* scroll = new QScrollArea(page);
    scroll->setWidgetResizable(true);
    scroll->setWidget(tiles_box);
    outer->addWidget(scroll, 3);

    chart = new FlowChart(page);
    chart->setObjectName(QStringLiteral("chart"));
    outer->addWidget(chart, 2);

    messages = new QPlainTextEdit(page);
    messages->setObjectName(QStringLiteral("messages"));
    messages->setReadOnly(true);
    messages->setAccessibleName(QStringLiteral("Сообщения поверки"));
    messages->setMaximumBlockCount(2000);
    messages->setMinimumHeight(60);
    outer->addWidget(messages, 1);

    auto* buttons = new QHBoxLayout;
    stop_button = new QPushButton(QStringLiteral("Ос&тановить поверку"), page);
    stop_button->setObjectName(QStringLiteral("stop"));
    stop_button->setEnabled(false);
    new_run_button = new QPushButton(QStringLiteral("Нов&ая поверка"), page);
    new_run_button->setObjectName(QStringLiteral("new_run"));
    new_run_button->setEnabled(false);
    buttons->addWidget(stop_button);
    buttons->addStretch(1);
    buttons->addWidget(new_run_button);
    outer->addLayout(buttons);

    QObject::connect(banner_button, &QPushButton::clicked, window, [this] { answer_banner(); });
    QObject::connect(banner_input, &QLineEdit::returnPressed, window, [this] { answer_banner(); });
    QObject::connect(stop_button, &QPushButton::clicked, window, [this] { ask_stop(); });
    QObject::connect(new_run_button, &QPushButton::clicked, window, [this] {
        for (MeterRow& r : rows) {
            if (r.serial) r.serial->clear();
        }
        tabs->setCurrentWidget(setup_page);
        for (MeterRow& r : rows) {
            if (r.serial && r.serial->isEnabled()) {
                r.serial->setFocus();
                break;
            }
        }
        show_problems();
    });
    return page;
}

QWidget* StandWindow::Impl::build_history() {
    auto* page = new QWidget;
    auto* outer = new QVBoxLayout(page);
    auto* row = new QHBoxLayout;
    history_serial = new QLineEdit(page);
    history_serial->setObjectName(QStringLiteral("history_serial"));
    auto* label = new QLabel(QStringLiteral("&Заводской номер:"), page);
    label->setBuddy(history_serial);
    history_find = new QPushButton(QStringLiteral("Показать"), page);
    history_find->setObjectName(QStringLiteral("history_find"));
    row->addWidget(label);
    row->addWidget(history_serial, 1);
    row->addWidget(history_find);
    outer->addLayout(row);
    history_table = new QTableWidget(0, 8, page);
    history_table->setObjectName(QStringLiteral("history_table"));
    history_table->setHorizontalHeaderLabels(
        {QStringLiteral("Начало"), QStringLiteral("Стенд"), QStringLiteral("Оператор"),
         QStringLiteral("Методика"), QStringLiteral("Поверка"), QStringLiteral("Заключение"),
         QStringLiteral("Причина"), QStringLiteral("Сертификат")});
    history_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    history_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    history_table->setSelectionMode(QAbstractItemView::SingleSelection);
    history_table->horizontalHeader()->setStretchLastSection(true);
    outer->addWidget(history_table, 1);
    history_status = new QLabel(page);
    history_status->setObjectName(QStringLiteral("history_status"));
    history_status->setWordWrap(true);
    outer->addWidget(history_status);
    auto* buttons = new QHBoxLayout;
    history_open = new QPushButton(QStringLiteral("О&ткрыть сертификат"), page);
    history_open->setObjectName(QStringLiteral("history_open"));
    history_print = new QPushButton(QStringLiteral("Пе&чать сертификата"), page);
    history_print->setObjectName(QStringLiteral("history_print"));
    buttons->addWidget(history_open);
    buttons->addWidget(history_print);
    buttons->addStretch(1);
    outer->addLayout(buttons);

    QObject::connect(history_find, &QPushButton::clicked, window, [this] { find_history(); });
    QObject::connect(history_serial, &QLineEdit::returnPressed, window, [this] { find_history(); });
    const auto selected_certificate = [this]() -> QString {
        const int row = history_table->currentRow();
        if (row < 0 || row >= history_certificates.size()) return {};
        return history_certificates[row];
    };
    QObject::connect(history_open, &QPushButton::clicked, window, [this, selected_certificate] {
        const QString path = selected_certificate();
        if (path.isEmpty()) {
            history_status->setText(
                QStringLiteral("У выбранной поверки нет сертификата в папке сертификатов."));
        } else if (!env.open_file(path)) {
            history_status->setText(QStringLiteral("Не удалось открыть ") + path);
        }
    });
    QObject::connect(history_print, &QPushButton::clicked, window, [this, selected_certificate] {
        const QString path = selected_certificate();
        history_status->setText(
            path.isEmpty()
                ? QStringLiteral("У выбранной поверки нет сертификата в папке сертификатов.")
                : env.print(window, path));
    });
    return page;
}

// --- set-up --------------------------------------------------------------------------------

void StandWindow::Impl::refresh_ports() {
    const QString typed = port_combo->currentText();
    std::vector<std::string> names;
    try {
        names = filter_and_order_ports(os_kind(current_os().system),
                                       env.ports ? env.ports() : std::vector<std::string>{});
    } catch (const std::exception& e) {
        scan_status->setText(QStringLiteral("Список портов не получен: ") + qs(e.what()));
    }
    port_combo->clear();
    for (const std::string& n : names) port_combo->addItem(qs(n));
    if (!typed.isEmpty()) port_combo->setEditText(typed);
}

void StandWindow::Impl::add_meter(const std::string& port, std::uint8_t sku, std::uint8_t adr,
                                  const std::string& version, bool focus_serial) {
    for (MeterRow& r : rows) {
        if (r.port == port && r.sku == sku && r.adr == adr) {
            if (!version.empty()) r.version = version;
            relayout_meters();
            return;
        }
    }
    MeterRow row;
    row.port = port;
    row.sku = sku;
    row.adr = adr;
    row.version = version;
    const QString name = qs(row.address());
    row.reference = new QRadioButton(QStringLiteral("эталон"), meters_box);
    row.reference->setAccessibleName(QStringLiteral("Эталон: ") + name);
    reference_group->addButton(row.reference);
    row.serial = new QLineEdit(meters_box);
    row.serial->setAccessibleName(QStringLiteral("Заводской номер счётчика ") + name);
    row.serial->setPlaceholderText(QStringLiteral("заводской номер"));
    row.remove = new QPushButton(QStringLiteral("Убрать"), meters_box);
    row.remove->setAccessibleName(QStringLiteral("Убрать счётчик ") + name);
    QLineEdit* serial = row.serial;
    QObject::connect(row.reference, &QRadioButton::toggled, window, [this] { relayout_meters(); });
    QObject::connect(row.serial, &QLineEdit::textChanged, window, [this] { show_problems(); });
    // A barcode scanner types the serial and Enter: the next meter's field takes the next one.
    QObject::connect(row.serial, &QLineEdit::returnPressed, window, [this, serial] {
        bool after = false;
        for (MeterRow& r : rows) {
            if (after && r.serial->isEnabled()) {
                r.serial->setFocus();
                r.serial->selectAll();
                return;
            }
            if (r.serial == serial) after = true;
        }
        start_button->setFocus();
    });
    QPushButton* remove = row.remove;
    QObject::connect(row.remove, &QPushButton::clicked, window,
                     [this, remove] { remove_meter(remove); });
    rows.push_back(row);
    relayout_meters();
    if (focus_serial) serial->setFocus();
}

void StandWindow::Impl::remove_meter(QPushButton* which) {
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        if (it->remove != which) continue;
        if (it->reference->isChecked()) typed_reference->setChecked(true);
        reference_group->removeButton(it->reference);
        it->reference->deleteLater();
        it->serial->deleteLater();
        it->remove->deleteLater();
        for (QWidget* w : it->widgets) w->deleteLater();
        rows.erase(it);
        break;
    }
    relayout_meters();
}

void StandWindow::Impl::relayout_meters() {
    while (QLayoutItem* item = meters_grid->takeAt(0)) delete item;
    for (MeterRow& r : rows) {
        for (QWidget* w : r.widgets) w->deleteLater();
        r.widgets.clear();
    }
    const QStringList heads = {
        QStringLiteral("Порт"), QStringLiteral("Sku:Adr"),         QStringLiteral("Версия ПО"),
        QStringLiteral("Роль"), QStringLiteral("Заводской номер"), QString()};
    std::vector<QWidget*> head_widgets;
    for (int c = 0; c < heads.size(); ++c) {
        auto* h = new QLabel(QStringLiteral("<b>%1</b>").arg(heads[c].toHtmlEscaped()), meters_box);
        meters_grid->addWidget(h, 0, c);
        head_widgets.push_back(h);
    }
    int line = 1;
    QWidget* previous = nullptr;
    for (MeterRow& r : rows) {
        auto* port = new QLabel(qs(r.port), meters_box);
        auto* pair = new QLabel(QStringLiteral("%1:%2").arg(r.sku).arg(r.adr), meters_box);
        auto* version =
            new QLabel(r.version.empty() ? QStringLiteral("—") : qs(r.version), meters_box);
        r.widgets = {port, pair, version};
        meters_grid->addWidget(port, line, 0);
        meters_grid->addWidget(pair, line, 1);
        meters_grid->addWidget(version, line, 2);
        meters_grid->addWidget(r.reference, line, 3);
        meters_grid->addWidget(r.serial, line, 4);
        meters_grid->addWidget(r.remove, line, 5);
        // The reference is read, not verified: it needs no serial.
        r.serial->setEnabled(!r.reference->isChecked());
        // Tab goes along the serials first, as a scanner would.
        if (previous) QWidget::setTabOrder(previous, r.serial);
        previous = r.serial;
        ++line;
    }
    for (MeterRow& r : rows) {
        QWidget::setTabOrder(previous, r.reference);
        previous = r.reference;
        QWidget::setTabOrder(previous, r.remove);
        previous = r.remove;
    }
    if (!head_widgets.empty() && !rows.empty()) {
        rows.front().widgets.insert(rows.front().widgets.end(), head_widgets.begin(),
                                    head_widgets.end());
    } else {
        for (QWidget* w : head_widgets) w->setVisible(!rows.empty());
        if (rows.empty()) {
            for (QWidget* w : head_widgets) w->deleteLater();
        }
    }
    meters_grid->setColumnStretch(4, 1);
    meters_grid->setRowStretch(line, 1);
    show_problems();
}

std::vector<SetupMeter> StandWindow::Impl::setup_meters() const {
    std::vector<SetupMeter> out;
    for (const MeterRow& r : rows) {
        out.push_back({r.address(), ss(r.serial->text()), r.version, r.reference->isChecked()});
    }
    return out;
}

void StandWindow::Impl::show_problems() {
    const SetupProblems p = check_setup(setup_meters());
    QStringList lines;
    for (const std::string& b : p.blocking) lines << QStringLiteral("Нельзя начать: ") + qs(b);
    for (const std::string& w : p.warnings) lines << QStringLiteral("Внимание: ") + qs(w);
    if (plan.points.empty()) {
        lines << QStringLiteral("Нельзя начать: не выбран файл плана поверки.");
    }
    if (!typed_reference->isChecked() && rows.size() < 2) {
        lines << QStringLiteral("Нельзя начать: кроме эталона нужен хотя бы один счётчик.");
    }
    problems->setText(lines.join(QLatin1Char('\n')));
}

void StandWindow::Impl::read_plan_file() {
    const std::string path = ss(plan_edit->text().trimmed());
    plan = {};
    plan_text.clear();
    if (path.empty()) {
        plan_info->setText(QString());
        show_problems();
        return;
    }
    try {
        plan = verify::read_plan(path_from_utf8(path));
        plan_text = file_text(path).value_or("");
        QStringList points;
        for (const verify::PlanPoint& p : plan.points) {
            points << QStringLiteral("%1 л/ч — %2 л").arg(plain(p.flow_l_h), plain(p.volume_l));
        }
        plan_info->setText(QStringLiteral("«%1»: %2 точ. (%3)")
                               .arg(qs(plan.name))
                               .arg(plan.points.size())
                               .arg(points.join(QStringLiteral("; "))));
    } catch (const std::exception& e) {
        plan = {};
        plan_info->setText(QStringLiteral("План не прочитан: ") + qs(e.what()));
    }
    show_problems();
}

void StandWindow::Impl::start_scan() {
    if (scanning || running) return;
    const auto sku = byte_range(sku_edit->text());
    const auto adr = byte_range(adr_edit->text());
    const QString port = port_combo->currentText().trimmed();
    if (port.isEmpty()) {
        scan_status->setText(QStringLiteral("Сначала выберите или введите порт."));
        return;
    }
    if (!sku || !adr) {
        scan_status->setText(
            QStringLiteral("Диапазоны Sku и Adr вводятся как «1» или «1-16», числа от 1 до 255."));
        return;
    }
    ScanJob job;
    job.ports = {ss(port)};
    job.sku = *sku;
    job.adr = *adr;
    job.progress = [this](std::size_t done, std::size_t total) {
        std::lock_guard lock(scan_mutex);
        scan_done = done;
        scan_total = total;
    };
    job.found = [this](const FoundMeter& m) {
        std::lock_guard lock(scan_mutex);
        scan_found.push_back(m);
    };
    scanning = true;
    scan_done = 0;
    scan_total = sku->size() * adr->size();
    scan_progress->setRange(0, static_cast<int>(scan_total));
    scan_progress->setValue(0);
    scan_button->setEnabled(false);
    start_button->setEnabled(false);
    cancel_scan_button->setEnabled(true);
    cancel_scan_button->setFocus();
    scan_status->setText(QStringLiteral("Поиск на %1: %2 адресов, около %3 с.")
                             .arg(port)
                             .arg(scan_total)
                             .arg(figure(static_cast<double>(scan_total) * 0.105, 0)));
    QPointer<StandWindow> w(window);
    scan_worker.start([this, job, w](std::stop_token stop) {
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
    scan_progress->setValue(static_cast<int>(done));
    for (const FoundMeter& m : found) add_meter(m.port, m.sku, m.adr, m.software_version, false);
}

void StandWindow::Impl::scan_finished(ScanEnd end) {
    take_scan();
    scan_worker.stop();
    scanning = false;
    scan_progress->setValue(scan_progress->maximum());
    scan_button->setEnabled(true);
    start_button->setEnabled(true);
    cancel_scan_button->setEnabled(false);
    QStringList text;
    text << (end.stopped ? QStringLiteral("Поиск отменён: найдено счётчиков: %1.")
                         : QStringLiteral("Поиск закончен: найдено счётчиков: %1."))
                .arg(end.meters.size());
    for (const verify::Reason& f : end.failures) text << reason_text(f);
    scan_status->setText(text.join(QLatin1Char('\n')));
    // The first meter without a serial takes the scanner's first code.
    for (MeterRow& r : rows) {
        if (r.serial->isEnabled() && r.serial->text().isEmpty()) {
            r.serial->setFocus();
            return;
        }
    }
    scan_button->setFocus();
}

void StandWindow::Impl::start_run() {
    if (scanning || running) return;
    read_plan_file();
    const SetupProblems p = check_setup(setup_meters());
    show_problems();
    const bool no_reference = !typed_reference->isChecked() && rows.size() < 2;
    if (!p.blocking.empty() || plan.points.empty() || no_reference) {
        problems->setFocus();
        return;
    }
    if (!p.warnings.empty()) {
        QStringList w;
        for (const std::string& s : p.warnings) w << qs(s);
        if (!env.confirm(window, QStringLiteral("Начать поверку?"),
                         w.join(QLatin1Char('\n')) + QStringLiteral("\n\nНачать всё равно?"))) {
            return;
        }
    }
    verify::VerificationJob job;
    job.setup.plan = plan;
    job.setup.plan_file = ss(plan_edit->text().trimmed());
    job.setup.plan_text = plan_text;
    job.setup.station = ss(station_edit->text().trimmed());
    job.setup.operator_name = ss(operator_edit->text().trimmed());
    job.setup.program_version = QVT_VERSION;
    std::vector<QString> names;
    for (const MeterRow& r : rows) {
        const verify::MeterAddress a{r.port, r.sku, r.adr};
        if (r.reference->isChecked()) {
            job.setup.reference = a;
            job.setup.reference_serial = clean_serial(ss(reference_serial_edit->text()));
            continue;
        }
        job.setup.meters.push_back(a);
        const std::string serial = clean_serial(ss(r.serial->text()));
        job.setup.serials.push_back(serial);
        names.push_back(QStringLiteral("%1:%2 %3").arg(r.sku).arg(r.adr).arg(qs(serial)));
    }
    has_reference_meter = job.setup.reference.has_value();
    if (has_reference_meter) names.push_back(QStringLiteral("эталон"));
    job.database = ss(database_edit->text().trimmed());
    if (job.database.empty()) {
        problems->setText(QStringLiteral("Нельзя начать: не указан файл базы результатов."));
        return;
    }
    if (!use_server(job)) return;
    certificates_folder = certificates_edit->text().trimmed();
    job.certificates = ss(certificates_folder);
    job.valve = ss(valve_edit->text().trimmed());
    save_choices();

    meter_count = static_cast<int>(job.setup.meters.size());
    build_tiles();
    for (std::size_t i = 0; i < job.setup.meters.size(); ++i) {
        tiles[i].box->setTitle(QStringLiteral("%1 — %2:%3 на %4")
                                   .arg(qs(job.setup.serials[i]))
                                   .arg(job.setup.meters[i].sku)
                                   .arg(job.setup.meters[i].adr)
                                   .arg(qs(job.setup.meters[i].port)));
        tiles[i].box->setAccessibleName(QStringLiteral("Счётчик ") + qs(job.setup.serials[i]));
    }
    chart->set_series(names);
    messages->clear();
    run_title->setText(QStringLiteral("Поверка по плану «%1»").arg(qs(plan.name)));
    phase_label->setText(QStringLiteral("Начало поверки"));
    reference_label->setText(
        has_reference_meter ? QString() : QStringLiteral("Эталон: объём вводится вручную"));
    running = true;
    stopping = false;
    shown_question.reset();
    banner->hide();
    stop_button->setEnabled(true);
    new_run_button->setEnabled(false);
    tabs->setTabEnabled(0, false);
    tabs->setCurrentWidget(run_page);
    stop_button->setFocus();

    QPointer<StandWindow> w(window);
    person = std::make_shared<WindowOperator>([w, this] {
        // A question is shown at once, not at the next refresh.
        if (w) {
            QMetaObject::invokeMethod(
                w.data(), [this] { take_happenings(); }, Qt::QueuedConnection);
        }
    });
    std::shared_ptr<WindowOperator> op = person;
    run_worker.start([this, job = std::move(job), op, w](std::stop_token stop) {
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

void StandWindow::Impl::load_choices() {
    QSettings* s = env.settings;
    if (!s) return;
    const QString port = s->value(QStringLiteral("setup/port")).toString();
    if (!port.isEmpty()) port_combo->setEditText(port);
    sku_edit->setText(s->value(QStringLiteral("setup/sku"), sku_edit->text()).toString());
    adr_edit->setText(s->value(QStringLiteral("setup/adr"), adr_edit->text()).toString());
    const QStringList meters = s->value(QStringLiteral("setup/meters")).toStringList();
    const int reference = s->value(QStringLiteral("setup/reference"), -1).toInt();
    for (const QString& m : meters) {
        // "PORT@SKU:ADR": the port may hold '@' itself; the pair is after the last one.
        const int at = m.lastIndexOf(QLatin1Char('@'));
        if (at <= 0) continue;
        const auto pair = pair_of(m.mid(at + 1));
        if (!pair) continue;
        add_meter(ss(m.left(at)), pair->first, pair->second, {}, false);
    }
    if (reference >= 0 && reference < static_cast<int>(rows.size())) {
        rows[static_cast<std::size_t>(reference)].reference->setChecked(true);
    }
    plan_edit->setText(s->value(QStringLiteral("setup/plan")).toString());
    station_edit->setText(s->value(QStringLiteral("setup/station")).toString());
    operator_edit->setText(s->value(QStringLiteral("setup/operator")).toString());
    reference_serial_edit->setText(s->value(QStringLiteral("setup/reference_serial")).toString());
    valve_edit->setText(s->value(QStringLiteral("setup/valve")).toString());
    certificates_edit->setText(
        s->value(QStringLiteral("setup/certificates"), certificates_edit->text()).toString());
    database_edit->setText(
        s->value(QStringLiteral("setup/database"), database_edit->text()).toString());
    read_plan_file();
}

void StandWindow::Impl::save_choices() {
    QSettings* s = env.settings;
    if (!s) return;
    s->setValue(QStringLiteral("setup/port"), port_combo->currentText());
    s->setValue(QStringLiteral("setup/sku"), sku_edit->text());
    s->setValue(QStringLiteral("setup/adr"), adr_edit->text());
    QStringList meters;
    int reference = -1;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        meters << qs(rows[i].address());
        if (rows[i].reference->isChecked()) reference = static_cast<int>(i);
    }
    s->setValue(QStringLiteral("setup/meters"), meters);
    s->setValue(QStringLiteral("setup/reference"), reference);
    s->setValue(QStringLiteral("setup/plan"), plan_edit->text());
    s->setValue(QStringLiteral("setup/station"), station_edit->text());
    s->setValue(QStringLiteral("setup/operator"), operator_edit->text());
    s->setValue(QStringLiteral("setup/reference_serial"),
                QString::fromStdString(clean_serial(ss(reference_serial_edit->text()))));
    s->setValue(QStringLiteral("setup/valve"), valve_edit->text());
    s->setValue(QStringLiteral("setup/certificates"), certificates_edit->text());
    s->setValue(QStringLiteral("setup/database"), database_edit->text());
    s->sync();
}

// --- the run -------------------------------------------------------------------------------

void StandWindow::Impl::build_tiles() {
    while (QLayoutItem* item = tiles_grid->takeAt(0)) {
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    tiles.clear();
    const int columns = meter_count <= 2 ? meter_count : meter_count <= 4 ? 2 : 4;
    for (int i = 0; i < meter_count; ++i) {
        Tile t;
        t.box = new QGroupBox(tiles_box);
        auto* v = new QVBoxLayout(t.box);
        t.flow = new QLabel(QStringLiteral("Расход: —"), t.box);
        t.volume = new QLabel(QStringLiteral("Объём на точке: —"), t.box);
        t.point = new QLabel(QStringLiteral("Точка: —"), t.box);
        t.answering = big_label(t.box, 110);
        t.answering->setStyleSheet(QStringLiteral("color: #b00000;"));
        t.answering->hide();
        t.results = new QLabel(t.box);
        t.results->setWordWrap(true);
        t.results->setTextFormat(Qt::PlainText);
        t.verdict = big_label(t.box, 220);
        t.verdict->setAlignment(Qt::AlignCenter);
        t.verdict->setAutoFillBackground(true);
        t.verdict->hide();
        t.reasons = new QLabel(t.box);
        t.reasons->setWordWrap(true);
        t.reasons->setTextFormat(Qt::PlainText);
        t.reasons->hide();
        auto* buttons = new QHBoxLayout;
        t.open = new QPushButton(QStringLiteral("Открыть сертификат"), t.box);
        t.print = new QPushButton(QStringLiteral("Печать"), t.box);
        t.open->hide();
        t.print->hide();
        buttons->addWidget(t.open);
        buttons->addWidget(t.print);
        for (QWidget* w : {static_cast<QWidget*>(t.flow), static_cast<QWidget*>(t.volume),
                           static_cast<QWidget*>(t.point), static_cast<QWidget*>(t.answering),
                           static_cast<QWidget*>(t.results), static_cast<QWidget*>(t.verdict),
                           static_cast<QWidget*>(t.reasons)}) {
            v->addWidget(w);
        }
        v->addLayout(buttons);
        v->addStretch(1);
        t.box->setObjectName(QStringLiteral("tile%1").arg(i));
        t.verdict->setObjectName(QStringLiteral("verdict%1").arg(i));
        const int index = i;
        QObject::connect(t.open, &QPushButton::clicked, window, [this, index] {
            const QString path = tiles[static_cast<std::size_t>(index)].certificate;
            if (!env.open_file(path)) say(QStringLiteral("Не удалось открыть ") + path);
        });
        QObject::connect(t.print, &QPushButton::clicked, window, [this, index] {
            say(env.print(window, tiles[static_cast<std::size_t>(index)].certificate));
        });
        tiles_grid->addWidget(t.box, i / std::max(1, columns), i % std::max(1, columns));
        tiles.push_back(t);
    }
}

void StandWindow::Impl::say(const QString& line) {
    const QString time = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss"));
    messages->appendPlainText(time + QStringLiteral("  ") + line);
}

void StandWindow::Impl::take_happenings() {
    if (!person) return;
    Happenings h = person->take();
    for (const verify::Reason& f : h.faults) say(reason_text(f));
    for (const FlowSample& s : h.samples) {
        chart->add(s.meter < 0 ? meter_count : s.meter, s.time_s, s.flow_l_h);
    }
    if (!h.samples.empty()) chart->setAccessibleDescription(chart->summary());
    for (const std::vector<verify::PointResult>& results : h.results) {
        for (std::size_t i = 0; i < results.size() && i < tiles.size(); ++i) {
            const verify::PointResult& r = results[i];
            QString line = QStringLiteral("Точка %1 (%2 л/ч): ")
                               .arg(r.point_index + 1)
                               .arg(plain(r.nominal_flow_l_h));
            if (r.error_percent && r.uncertainty_percent) {
                // The stated figures, as the verdict was decided on them.
                const verify::StatedFigures st =
                    verify::state_figures(*r.error_percent, *r.uncertainty_percent);
                line += QStringLiteral("E %1 %, U %2 %, предел ±%3 %")
                            .arg(signed_figure(st.error_percent, st.decimals),
                                 figure(st.uncertainty_percent, st.decimals), plain(r.mpe_percent));
            }
            line += QStringLiteral(" — ") +
                    qs(std::string(poll::point_verdict_word(r.verdict, kRussian)));
            if (r.reason && !r.error_percent) line += QStringLiteral(": ") + short_reason(*r.reason);
            tiles[i].result_lines << line;
            tiles[i].results->setText(tiles[i].result_lines.join(QLatin1Char('\n')));
            // The live count stops when the point's volume is reached; what the result was
            // taken from is the volume up to the valve's closing.
            if (r.v_meter_l) {
                QString v = QStringLiteral("Объём на точке: %1 л").arg(figure(*r.v_meter_l, 2));
                if (r.v_ref_l) v += QStringLiteral(" (эталон %1 л)").arg(figure(*r.v_ref_l, 2));
                tiles[i].volume->setText(v);
            }
            if (i == 0 && r.v_ref_l && has_reference_meter) {
                reference_passed = r.v_ref_l;
                show_reference();
            }
        }
    }
    if (h.progress) {
        const verify::Progress& p = *h.progress;
        QString title = phase_text(p.phase);
        if (p.point_index >= 0 && p.point_index < static_cast<int>(plan.points.size())) {
            const verify::PlanPoint& pp = plan.points[static_cast<std::size_t>(p.point_index)];
            title = QStringLiteral("Точка %1 из %2 (%3 л/ч, %4 л): ")
                        .arg(p.point_index + 1)
                        .arg(plan.points.size())
                        .arg(plain(pp.flow_l_h), plain(pp.volume_l)) +
                    title;
            for (Tile& t : tiles) {
                t.point->setText(QStringLiteral("Точка %1 из %2, %3 л/ч")
                                     .arg(p.point_index + 1)
                                     .arg(plan.points.size())
                                     .arg(plain(pp.flow_l_h)));
            }
        }
        phase_label->setText(title);
        if (h.new_measurement) {
            // A new measurement of a point: the last one's figures are not this one's.
            for (Tile& t : tiles) {
                t.flow->setText(QStringLiteral("Расход: —"));
                t.volume->setText(QStringLiteral("Объём на точке: —"));
            }
            reference_label->setText(has_reference_meter ? QString() : reference_label->text());
            reference_flow.reset();
            reference_passed.reset();
        }
        if (p.point_index >= 0) live_target_l = p.target_l;
        if (p.point_index >= 0 && p.point_index < static_cast<int>(plan.points.size())) {
            live_nominal = plan.points[static_cast<std::size_t>(p.point_index)].flow_l_h;
        }
    }
    for (const auto& [who, m] : h.live) {
        if (who < 0) {
            if (!m.answering) {
                reference_label->setText(
                    QStringLiteral("Эталон: НЕТ ОТВЕТА (заданный расход %1 л/ч)")
                        .arg(plain(live_nominal)));
                continue;
            }
            if (m.flow_l_h) reference_flow = m.flow_l_h;
            if (m.passed_l) reference_passed = m.passed_l;
            show_reference();
            continue;
        }
        if (who >= static_cast<int>(tiles.size())) continue;
        Tile& t = tiles[static_cast<std::size_t>(who)];
        if (m.flow_l_h) {
            t.flow->setText(QStringLiteral("Расход: %1 л/ч").arg(figure(*m.flow_l_h, 0)));
        }
        if (m.passed_l) {
            t.volume->setText(QStringLiteral("Объём на точке: %1 из %2 л")
                                  .arg(figure(*m.passed_l, 2), plain(live_target_l)));
        }
        t.answering->setVisible(!m.answering);
        if (!m.answering) t.answering->setText(QStringLiteral("НЕТ ОТВЕТА"));
    }
    show_question(h.question);
}

void StandWindow::Impl::show_reference() {
    QString text = QStringLiteral("Эталон: ");
    text += reference_flow ? QStringLiteral("%1 л/ч").arg(figure(*reference_flow, 0))
                           : QStringLiteral("— л/ч");
    text += QStringLiteral(" при заданном %1 л/ч").arg(plain(live_nominal));
    if (reference_passed) {
        text += QStringLiteral("; прошло %1 из %2 л")
                    .arg(figure(*reference_passed, 2), plain(live_target_l));
    }
    reference_label->setText(text);
}

void StandWindow::Impl::show_question(const std::optional<Question>& q) {
    const bool same = q && shown_question && q->number == shown_question->number;
    if (same) return;
    shown_question = q;
    if (!q) {
        banner->hide();
        return;
    }
    banner_input->clear();
    banner_hint->clear();
    switch (q->kind) {
        case Ask::open_valve:
            banner_text->setText(
                QStringLiteral("Откройте кран на расход около %1 л/ч и нажмите «Кран открыт».")
                    .arg(plain(q->flow_l_h)));
            banner_button->setText(QStringLiteral("Кран открыт"));
            banner_input->hide();
            break;
        case Ask::close_valve:
            banner_text->setText(QStringLiteral("Закройте кран и нажмите «Кран закрыт»."));
            banner_button->setText(QStringLiteral("Кран закрыт"));
            banner_input->hide();
            break;
        case Ask::reference_volume:
            banner_text->setText(
                QStringLiteral("Введите объём по эталону для точки %1 (задано %2 л), литры:")
                    .arg(q->point_index + 1)
                    .arg(plain(q->target_l)));
            banner_button->setText(QStringLiteral("Принять"));
            banner_input->show();
            break;
        case Ask::serial:
            banner_text->setText(
                QStringLiteral("Введите заводской номер счётчика %1:").arg(qs(q->address)));
            banner_button->setText(QStringLiteral("Принять"));
            banner_input->show();
            break;
    }
    banner_button->setAccessibleName(banner_button->text());
    banner->setAccessibleName(banner_text->text());
    banner->show();
    if (banner_input->isVisible()) {
        banner_input->setFocus();
    } else {
        banner_button->setFocus();
    }
    QApplication::beep();
}

void StandWindow::Impl::answer_banner() {
    if (!person || !shown_question) return;
    const Question q = *shown_question;
    switch (q.kind) {
        case Ask::open_valve:
        case Ask::close_valve:
            person->answer_done(q.number);
            break;
        case Ask::reference_volume: {
            const std::string typed = ss(banner_input->text());
            if (!typed_litres(typed)) {
                banner_hint->setText(
                    QStringLiteral("Введите объём числом больше нуля, например 20,05."));
                banner_input->setFocus();
                return;
            }
            say(QStringLiteral("Объём по эталону для точки %1: %2 л")
                    .arg(q.point_index + 1)
                    .arg(banner_input->text().trimmed()));
            person->answer_value(q.number, typed);
            break;
        }
        case Ask::serial: {
            const std::string serial = clean_serial(ss(banner_input->text()));
            if (serial.empty()) {
                banner_hint->setText(QStringLiteral("Заводской номер не может быть пустым."));
                banner_input->setFocus();
                return;
            }
            person->answer_value(q.number, serial);
            break;
        }
    }
    shown_question.reset();
    banner->hide();
    stop_button->setFocus();
}

void StandWindow::Impl::ask_stop() {
    if (!running || stopping) return;
    if (!env.confirm(window, QStringLiteral("Остановить поверку?"),
                     QStringLiteral("Остановить поверку? Результаты незавершённой точки не "
                                    "сохранятся, поверка будет записана как прерванная."))) {
        return;
    }
    stopping = true;
    stop_button->setEnabled(false);
    phase_label->setText(QStringLiteral("Остановка…"));
    run_worker.request_stop();
}

void StandWindow::Impl::run_finished(verify::VerificationEnd end) {
    take_happenings();
    run_worker.stop();
    running = false;
    stopping = false;
    shown_question.reset();
    banner->hide();
    stop_button->setEnabled(false);
    new_run_button->setEnabled(true);
    tabs->setTabEnabled(0, true);
    if (!end.aborted_at_open.empty()) {
        say(QStringLiteral("Незакрытых поверок в базе отмечено прерванными: %1")
                .arg(end.aborted_at_open.size()));
    }
    if (end.start_failure) {
        const QString why = QStringLiteral("Поверка не начата: ") + reason_text(*end.start_failure);
        phase_label->setText(why);
        say(why);
        person.reset();
        new_run_button->setFocus();
        return;
    }
    const verify::RunOutcome& out = end.outcome;
    switch (out.end) {
        case verify::RunEnd::finished:
            switch (verify::run_verdict(out.run.meters)) {
                case verify::RunVerdict::all_passed:
                    phase_label->setText(QStringLiteral("Поверка завершена: все счётчики годны."));
                    break;
                case verify::RunVerdict::some_failed:
                    phase_label->setText(
                        QStringLiteral("Поверка завершена: есть негодные счётчики."));
                    break;
                case verify::RunVerdict::undecided:
                    phase_label->setText(QStringLiteral(
                        "Поверка завершена: не у всех счётчиков есть заключение."));
                    break;
            }
            break;
        case verify::RunEnd::stopped:
            phase_label->setText(
                QStringLiteral("Поверка остановлена; результаты незавершённой "
                               "точки не сохранены."));
            break;
        case verify::RunEnd::failed:
        case verify::RunEnd::not_started:
            phase_label->setText(
                (out.end == verify::RunEnd::failed ? QStringLiteral("Поверка прервана: ")
                                                   : QStringLiteral("Поверка не начата: ")) +
                (out.reason ? reason_text(*out.reason) : QString()));
            break;
    }
    if (!out.run_id.empty())
        say(QStringLiteral("Поверка записана в базу под номером ") + qs(out.run_id));
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        Tile& t = tiles[i];
        QPalette p = t.verdict->palette();
        if (out.end == verify::RunEnd::not_started || i >= out.run.meters.size()) {
            t.verdict->hide();
            t.reasons->setText(out.reason ? short_reason(*out.reason) : QString());
            t.reasons->setVisible(out.reason.has_value());
            t.answering->hide();
            continue;
        }
        // The meter's verdict as the run decided it; its reasons, short.
        const verify::MeterVerdict& v = out.run.meters[i].verdict;
        t.verdict->show();
        t.verdict->setText(verdict_text(v.value));
        p.setColor(QPalette::Window, verdict_colour(v.value));
        p.setColor(QPalette::WindowText, Qt::white);
        QStringList why;
        for (const verify::Reason& r : v.reasons) why << short_reason(r);
        t.reasons->setText(why.join(QLatin1Char('\n')));
        t.reasons->setVisible(!why.isEmpty());
        t.verdict->setPalette(p);
        t.verdict->setAccessibleName(QStringLiteral("Заключение: ") + t.verdict->text());
        t.answering->hide();
    }
    for (std::size_t i = 0; i < end.certificates.size() && i < tiles.size(); ++i) {
        const verify::Certificate& c = end.certificates[i];
        Tile& t = tiles[i];
        if (c.path.empty()) {
            say(QStringLiteral("Сертификат %1 не записан: %2").arg(qs(c.serial), qs(c.error)));
            continue;
        }
        t.certificate = qs(c.path);
        t.open->show();
        t.print->show();
        t.open->setAccessibleName(QStringLiteral("Открыть сертификат ") + qs(c.serial));
        t.print->setAccessibleName(QStringLiteral("Печать сертификата ") + qs(c.serial));
        say(QStringLiteral("Сертификат %1: %2")
                .arg(qs(c.serial), QDir::toNativeSeparators(qs(c.path))));
    }
    person.reset();
    new_run_button->setFocus();
    if (closing) {
        QPointer<StandWindow> self(window);
        QTimer::singleShot(0, window, [self] {
            if (self) self->close();
        });
    }
}

// --- history -------------------------------------------------------------------------------

QString StandWindow::Impl::history_certificate(const results::HistoryEntry& entry) const {
    const QString folder = certificates_edit->text().trimmed();
    if (folder.isEmpty()) return {};
    // A certificate is named by its serial and the run's start as the certificate tells it,
    // which may be a second or two before the store's; so any time of the serial's name is
    // looked at, and the page must name the run (a certificate of another run is not it).
    const std::string name = poll::certificate_file_name(entry.meter.serial, entry.run.started_at);
    constexpr std::size_t kTimeAndExtension = 30;  // "_2026-12-16_14-05-30+0300.html"
    if (name.size() <= kTimeAndExtension) return {};
    const QString stem = qs(name.substr(0, name.size() - kTimeAndExtension));
    const QRegularExpression pattern(
        QStringLiteral("^") + QRegularExpression::escape(stem) +
        QStringLiteral("_\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2}[+-]\\d{4}(-\\d+)?\\.html$"));
    const QStringList files =
        QDir(folder).entryList({stem + QStringLiteral("_*.html")}, QDir::Files, QDir::Name);
    for (const QString& file : files) {
        if (!pattern.match(file).hasMatch()) continue;
        const QString path = QDir(folder).filePath(file);
        const auto text = file_text(ss(path));
        if (text && text->find(entry.run.run_id) != std::string::npos) return path;
    }
    return {};
}

bool StandWindow::Impl::use_server(verify::VerificationJob& job) {
    if (!results::names_server(job.database)) {
        // A file again: the stand's own store is let go, so that the run can open a file.
        server_results.reset();
        show_sending();
        return true;
    }
    if (!results::server_support_built()) {
        problems->setText(QStringLiteral(
            "Нельзя начать: эта сборка программы не работает с сервером PostgreSQL; укажите "
            "файл базы результатов."));
        return false;
    }
    if (!server_results || server_results->server != job.database) {
        server_results.reset();
        const std::string local = ss(env.default_database);
        if (local.empty()) {
            problems->setText(QStringLiteral(
                "Нельзя начать: нет места для базы стенда, в которой результаты хранятся до "
                "отправки на сервер."));
            return false;
        }
        try {
            server_results = verify::open_stand_stores(job.database, local);
        } catch (const std::exception& e) {
            problems->setText(QStringLiteral("Нельзя начать: ") + qs(e.what()));
            return false;
        }
        if (const auto n = server_results->aborted_at_open().size(); n > 0) {
            say(QStringLiteral("Незавершённых прежних поверок отмечено прерванными: %1.").arg(n));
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

void StandWindow::Impl::find_history() {
    const std::string serial = clean_serial(ss(history_serial->text()));
    history_table->setRowCount(0);
    history_certificates.clear();
    if (serial.empty()) {
        history_status->setText(QStringLiteral("Введите или отсканируйте заводской номер."));
        return;
    }
    const std::string database = ss(database_edit->text().trimmed());
    if (results::names_server(database)) {
        // The server may be slow or away: asked on a worker, the window goes on.
        history_status->setText(QStringLiteral("История запрошена у сервера результатов…"));
        const int request = ++history_request;
        const std::string local = ss(env.default_database);
        QPointer<StandWindow> w(window);
        history_worker.stop();
        history_worker.start([this, w, request, database, local, serial](std::stop_token stop) {
            results::HistoryAnswer answer;
            std::string failure;
            try {
                answer = verify::read_history(database, local, serial, stop);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            QMetaObject::invokeMethod(
                w.data(),
                [this, request, serial, answer = std::move(answer), failure] {
                    if (request != history_request) return;  // a later search replaced it
                    if (!failure.empty()) {
                        history_status->setText(QStringLiteral("История не прочитана: ") +
                                                qs(failure));
                        return;
                    }
                    show_history(serial, answer.entries,
                                 answer.from_server
                                     ? QStringLiteral(" Со всех стендов (сервер результатов).")
                                     : QStringLiteral(" Только этого стенда: сервер не ответил (") +
                                           qs(answer.why_local) + QStringLiteral(")."));
                },
                Qt::QueuedConnection);
        });
        return;
    }
    std::vector<results::HistoryEntry> entries;
    try {
        auto store = results::SqliteResultsStore::open(database, results::StoreAccess::History);
        entries = store->history(serial);
    } catch (const std::exception& e) {
        history_status->setText(QStringLiteral("История не прочитана: ") + qs(e.what()));
        return;
    }
    show_history(serial, entries, QString());
}

void StandWindow::Impl::show_history(const std::string& serial,
                                     const std::vector<results::HistoryEntry>& entries,
                                     const QString& source_note) {
    history_table->setRowCount(static_cast<int>(entries.size()));
    int row = 0;
    // Newest first: the operator looks for the last result.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it, ++row) {
        const results::HistoryEntry& e = *it;
        const QString certificate = history_certificate(e);
        history_certificates << certificate;
        const QStringList cells = {
            local_time_text(e.run.started_at),
            qs(e.run.station),
            qs(e.run.operator_name),
            qs(e.run.plan_name),
            status_text(e.run.status),
            history_verdict(e),
            history_reasons(e),
            certificate.isEmpty() ? QStringLiteral("нет") : QFileInfo(certificate).fileName()};
        for (int c = 0; c < cells.size(); ++c) {
            history_table->setItem(row, c, new QTableWidgetItem(cells[c]));
        }
    }
    history_table->resizeColumnsToContents();
    if (!entries.empty()) history_table->selectRow(0);
    history_status->setText(
        (entries.empty()
             ? QStringLiteral("Поверок счётчика %1 в базе нет.").arg(qs(serial))
             : QStringLiteral("Поверок счётчика %1: %2.").arg(qs(serial)).arg(entries.size())) +
        source_note);
}

}  // namespace qvt::stand_app
