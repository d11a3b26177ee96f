/*
 * Gathers what a run needs, from the line and the meters to the plan and the places for results,
 * and turns it into a scan job or a verification job on request. The rows are the central state:
 * typed addresses, scan finds and saved choices enter through add_meter(), which lays the grid out
 * again and rechecks the list. The plan is held as last read from its file and is read again
 * before a job is made. A scan is reported through scan_started(), show_scan() and scan_ended(),
 * in that order, which lock and unlock the buttons.
 */
#include "setup_page.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QDir>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSettings>
#include <QVBoxLayout>

#include "platform/file_path.h"
#include "platform/os_identity.h"
#include "serial_link/port_order.h"
#include "window_texts.h"

#ifndef QVT_VERSION
// Used when the build passes no version; the text goes into the job's program_version.
#define QVT_VERSION "unknown"
#endif

namespace qvt::stand_app {

// The text names the meter in the problem messages and is also what save_choices() stores, so
// load_choices() must be able to take it apart again.
std::string SetupPage::MeterRow::address() const {
    return verify::address_text({port, sku, adr});
}

SetupPage::SetupPage(const StandEnvironment& e, QWidget* w, Actions a)
    : env(e), window(w), actions(std::move(a)) {
    build();
}

// Makes the form once; the meters' rows come later, in meters_grid. The typed-volume button, the
// button group, the problems label and the start button have to exist before the first row is
// added, because the rows' handlers and layout use them.
void SetupPage::build() {
    page = new QWidget;
    auto* outer = new QVBoxLayout(page);

    auto* line_box = new QGroupBox(QStringLiteral("Линия и поиск счётчиков"), page);
    auto* line = new QGridLayout(line_box);
    port_combo = new QComboBox(line_box);
    port_combo->setObjectName(QStringLiteral("port"));
    // Editable, so a port that is not in the list can still be typed.
    port_combo->setEditable(true);
    port_combo->setMinimumContentsLength(16);
    auto* port_label = new QLabel(QStringLiteral("По&рт:"), line_box);
    port_label->setBuddy(port_combo);
    auto* refresh_ports_button = new QPushButton(QStringLiteral("Обновить список"), line_box);
    // The ranges stay text until scan_job() parses them. The defaults, 1 and 1-16, make 1 * 16 =
    // 16 addresses.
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
    // The group makes the choice of reference exclusive. The rows' buttons sit in meters_box and
    // the typed-volume one in meters_group, and Qt excludes radio buttons by itself only within
    // one parent, so without the group two could be checked at once.
    reference_group = new QButtonGroup(meters_box);
    typed_reference = new QRadioButton(
        QStringLiteral("Эталонный &объём вводится вручную (мерник, весы)"), meters_group);
    typed_reference->setObjectName(QStringLiteral("typed_reference"));
    // Typed volume is the starting choice, so a source for the reference is selected even with no
    // meters listed.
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
    // Puts a field and its browse button in one row. The handler copies the field's pointer and
    // the title, as it runs long after this function has returned; the reference capture here
    // serves just the calls made below. An empty answer from the dialog, or no dialog given,
    // leaves the field alone.
    const auto with_browse = [&](QLineEdit* edit, const QString& title, bool folder) {
        auto* row = new QWidget(run_box);
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        auto* b = new QPushButton(QStringLiteral("Выбрать…"), row);
        b->setAccessibleName(title);
        h->addWidget(edit, 1);
        h->addWidget(b);
        QObject::connect(b, &QPushButton::clicked, page, [this, edit, title, folder] {
            const QString chosen =
                env.choose_file ? env.choose_file(window, title, folder) : QString();
            if (!chosen.isEmpty()) {
                edit->setText(QDir::toNativeSeparators(chosen));
                // setText() does not send this signal by itself. For the plan's field it is what
                // has the chosen file read.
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
    // The default folder and, below, the default database come from the environment;
    // load_choices() replaces them where a saved value exists.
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
    // The text can hold typed serials and other outside words, which plain text shows as they are.
    problems->setTextFormat(Qt::PlainText);
    outer->addWidget(problems);
    start_button = new QPushButton(QStringLiteral("&Начать поверку"), page);
    start_button->setObjectName(QStringLiteral("start"));
    start_button->setAutoDefault(true);
    outer->addWidget(start_button);

    QObject::connect(refresh_ports_button, &QPushButton::clicked, page,
                     [this] { refresh_ports(); });
    QObject::connect(scan_button, &QPushButton::clicked, page, [this] { actions.scan(); });
    QObject::connect(cancel_scan_button, &QPushButton::clicked, page,
                     [this] { actions.cancel_scan(); });
    // Serves the button and Enter alike. The port is checked first, so one message shows at a
    // time. The pair is cleared just after a successful add, which leaves a mistyped one in place
    // to be corrected.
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
        // The version is left empty, as nothing has been read from the meter; a later scan that
        // finds the same address fills it in.
        add_meter(ss(port), pair->first, pair->second, {}, true);
        pair_edit->clear();
    };
    QObject::connect(add_button, &QPushButton::clicked, page, add_typed);
    QObject::connect(pair_edit, &QLineEdit::returnPressed, page, add_typed);
    // Sent on Enter or when the field loses the focus, not on each key, so half-typed paths are
    // not read.
    QObject::connect(plan_edit, &QLineEdit::editingFinished, page, [this] { read_plan_file(); });
    // Whether a meter serves as the reference changes what show_problems() demands of the list.
    QObject::connect(typed_reference, &QRadioButton::toggled, page, [this] { show_problems(); });
    QObject::connect(start_button, &QPushButton::clicked, page, [this] { actions.start(); });
    refresh_ports();
}

// Reloads the ports without losing the one in the field. If the list cannot be read, the reason is
// shown and the list is left empty, but the typed port stays usable.
void SetupPage::refresh_ports() {
    // Taken before clear(), which empties the field too. If it was empty, the combo box selects
    // the first port added.
    const QString typed = port_combo->currentText();
    std::vector<std::string> names;
    try {
        // The port source is optional; without one the list is simply empty.
        names = filter_and_order_ports(os_kind(current_os().system),
                                       env.ports ? env.ports() : std::vector<std::string>{});
    } catch (const std::exception& e) {
        scan_status->setText(QStringLiteral("Список портов не получен: ") + qs(e.what()));
    }
    port_combo->clear();
    for (const std::string& n : names) port_combo->addItem(qs(n));
    if (!typed.isEmpty()) port_combo->setEditText(typed);
}

// Adds a row, or for a port, sku and adr already listed just updates the version. A repeated scan
// therefore keeps typed serials and the chosen reference, and an empty version does not erase a
// known one. The focus is moved for a new row only.
void SetupPage::add_meter(const std::string& port, std::uint8_t sku, std::uint8_t adr,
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
    // Joins the choice with the other rows and typed volume, so checking this one unchecks the
    // previous reference.
    reference_group->addButton(row.reference);
    row.serial = new QLineEdit(meters_box);
    row.serial->setAccessibleName(QStringLiteral("Заводской номер счётчика ") + name);
    row.serial->setPlaceholderText(QStringLiteral("заводской номер"));
    row.remove = new QPushButton(QStringLiteral("Убрать"), meters_box);
    row.remove->setAccessibleName(QStringLiteral("Убрать счётчик ") + name);
    // The handlers keep widget pointers, not the row: row is a local, and its copy in the vector
    // moves when the vector grows, while the widgets stay where they are.
    QLineEdit* serial = row.serial;
    // A change of role enables or disables the serial field, which is done in the layout. Moving
    // the role between two rows toggles both buttons and lays out twice.
    QObject::connect(row.reference, &QRadioButton::toggled, page, [this] { relayout_meters(); });
    QObject::connect(row.serial, &QLineEdit::textChanged, page, [this] { show_problems(); });
    // A barcode scanner types the serial and Enter: the next meter's field takes the next one.
    QObject::connect(row.serial, &QLineEdit::returnPressed, page, [this, serial] {
        // The row is looked up by its field, since a stored index would shift when rows are
        // removed. The reference's disabled field is passed over: with three rows and the second
        // as reference, Enter in the first goes to the third. After the last one the focus goes to
        // the start button.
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
    QObject::connect(row.remove, &QPushButton::clicked, page,
                     [this, remove] { remove_meter(remove); });
    // The row has to be in the list before the layout, which places widgets by going through rows.
    rows.push_back(row);
    relayout_meters();
    if (focus_serial) serial->setFocus();
}

// Removes the row whose button was pressed, found by pointer because positions change with each
// removal.
void SetupPage::remove_meter(QPushButton* which) {
    for (auto it = rows.begin(); it != rows.end(); ++it) {
        if (it->remove != which) continue;
        // Falls back to typed volume while the row still exists, so the group does not lose its
        // choice. The toggles run relayout_meters() at once; that replaces the labels but does not
        // add or remove rows, so the iterator stays valid.
        if (it->reference->isChecked()) typed_reference->setChecked(true);
        reference_group->removeButton(it->reference);
        // The removal runs inside the click of one of these widgets, so they are destroyed later,
        // from the event loop. A direct delete would free the button while it is still sending its
        // signal.
        it->reference->deleteLater();
        it->serial->deleteLater();
        it->remove->deleteLater();
        for (QWidget* w : it->widgets) w->deleteLater();
        // The erase makes the iterator invalid, so the loop must end here.
        rows.erase(it);
        break;
    }
    relayout_meters();
}

// Lays the grid out anew from rows. The labels are made again, while the radio button, serial
// field and remove button are kept and just placed again, so typed text and the chosen role
// survive. Deleting a layout item does not delete its widget.
void SetupPage::relayout_meters() {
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
        // Remembered so that the next layout, or the row's removal, can delete these labels.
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
    // A second pass puts the other controls after the serials. For rows A and B, Tab goes serial
    // A, serial B, reference A, remove A, reference B, remove B. previous is set by then, because
    // the loop above went over the same rows.
    for (MeterRow& r : rows) {
        QWidget::setTabOrder(previous, r.reference);
        previous = r.reference;
        QWidget::setTabOrder(previous, r.remove);
        previous = r.remove;
    }
    // The headings are handed to the first row, whose labels the next layout deletes. With no rows
    // nothing would hold them, so they are hidden and deleted at once.
    if (!head_widgets.empty() && !rows.empty()) {
        rows.front().widgets.insert(rows.front().widgets.end(), head_widgets.begin(),
                                    head_widgets.end());
    } else {
        for (QWidget* w : head_widgets) w->setVisible(!rows.empty());
        if (rows.empty()) {
            for (QWidget* w : head_widgets) w->deleteLater();
        }
    }
    // Spare width goes to the serials' column.
    meters_grid->setColumnStretch(4, 1);
    meters_grid->setRowStretch(line, 1);
    // A change of rows or roles ends here, so the problems text follows it without a call of its
    // own.
    show_problems();
}

// Serials are passed as typed; check_setup() cleans them itself before comparing.
std::vector<SetupMeter> SetupPage::setup_meters() const {
    std::vector<SetupMeter> out;
    for (const MeterRow& r : rows) {
        out.push_back({r.address(), ss(r.serial->text()), r.version, r.reference->isChecked()});
    }
    return out;
}

// Lists what stands in the way, blocking items first. Two rules are added that check_setup() does
// not cover: a plan with points, and a second row when a meter is the reference.
// verification_job() applies the same two, so a change here must be made there as well.
void SetupPage::show_problems() {
    const SetupProblems p = check_setup(setup_meters());
    QStringList lines;
    for (const std::string& b : p.blocking) lines << QStringLiteral("Нельзя начать: ") + qs(b);
    for (const std::string& w : p.warnings) lines << QStringLiteral("Внимание: ") + qs(w);
    if (plan.points.empty()) {
        lines << QStringLiteral("Нельзя начать: не выбран файл плана поверки.");
    }
    // One row that is itself the reference leaves nothing to verify; with two rows, one remains.
    if (!typed_reference->isChecked() && rows.size() < 2) {
        lines << QStringLiteral("Нельзя начать: кроме эталона нужен хотя бы один счётчик.");
    }
    problems->setText(lines.join(QLatin1Char('\n')));
}

// Reads the plan named in the field and describes it below. The old plan is dropped before
// anything else, so an empty path or a failed read cannot leave it behind for a run; a plan
// without points is how the other methods know that none is chosen.
void SetupPage::read_plan_file() {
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
        // The file's text is kept beside the parsed plan and goes into the job with it.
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
        // The exception may come after the plan was assigned, so it is emptied again; otherwise it
        // would count as chosen while the page says it was not read.
        plan = {};
        plan_info->setText(QStringLiteral("План не прочитан: ") + qs(e.what()));
    }
    show_problems();
}

// Turns the fields into a scan of one port, or says in the status line what is wrong and gives
// nothing. The port is checked before the ranges, so one message shows at a time.
std::optional<ScanJob> SetupPage::scan_job() {
    const auto sku = byte_range(sku_edit->text());
    const auto adr = byte_range(adr_edit->text());
    const QString port = port_combo->currentText().trimmed();
    if (port.isEmpty()) {
        scan_status->setText(QStringLiteral("Сначала выберите или введите порт."));
        return std::nullopt;
    }
    if (!sku || !adr) {
        scan_status->setText(
            QStringLiteral("Диапазоны Sku и Adr вводятся как «1» или «1-16», числа от 1 до 255."));
        return std::nullopt;
    }
    ScanJob job;
    job.ports = {ss(port)};
    job.sku = *sku;
    job.adr = *adr;
    return job;
}

// Sets the page for a scan. The job needs at least one port, as the status text takes the first.
// The number of addresses is the product of the ranges: 2 sku values and 16 adr values make 32
// steps on the bar.
void SetupPage::scan_started(const ScanJob& job) {
    const std::size_t total = job.sku.size() * job.adr.size();
    scan_progress->setRange(0, static_cast<int>(total));
    scan_progress->setValue(0);
    // Neither a second scan nor a run can be started from here until scan_ended() enables the
    // buttons again.
    scan_button->setEnabled(false);
    start_button->setEnabled(false);
    cancel_scan_button->setEnabled(true);
    cancel_scan_button->setFocus();
    // The estimate is 0.105 seconds per address: for 16 addresses 16 * 0.105 = 1.68, shown without
    // decimals.
    scan_status->setText(QStringLiteral("Поиск на %1: %2 адресов, около %3 с.")
                             .arg(qs(job.ports.front()))
                             .arg(total)
                             .arg(figure(static_cast<double>(total) * 0.105, 0)));
}

// Can be called with meters it was given before, because add_meter() recognises a listed address.
// The focus is left alone, so finds do not interrupt typing.
void SetupPage::show_scan(std::size_t done, const std::vector<FoundMeter>& found) {
    scan_progress->setValue(static_cast<int>(done));
    for (const FoundMeter& m : found) add_meter(m.port, m.sku, m.adr, m.software_version, false);
}

// Frees the buttons and reports the result. Failures are listed under the count, whether the scan
// was cancelled or ran to its end.
void SetupPage::scan_ended(const ScanEnd& end) {
    // The bar is filled even after a cancelled scan; the text tells the two apart.
    scan_progress->setValue(scan_progress->maximum());
    scan_button->setEnabled(true);
    start_button->setEnabled(true);
    cancel_scan_button->setEnabled(false);
    QStringList text;
    // The count is that of the scan, not of the rows, which may hold meters added by hand or saved
    // earlier.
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

// Makes the job for a run, or gives nothing. The plan is read again, so changes made to the file
// since it was chosen are used, and the list is checked afresh instead of relying on the text on
// screen.
std::optional<verify::VerificationJob> SetupPage::verification_job() {
    read_plan_file();
    const SetupProblems p = check_setup(setup_meters());
    show_problems();
    // The same rule as in show_problems(), where its message is made.
    const bool no_reference = !typed_reference->isChecked() && rows.size() < 2;
    if (!p.blocking.empty() || plan.points.empty() || no_reference) {
        problems->setFocus();
        return std::nullopt;
    }
    // Warnings are put to the operator once nothing blocks the start; declining leaves the page as
    // it was.
    if (!p.warnings.empty()) {
        QStringList w;
        for (const std::string& s : p.warnings) w << qs(s);
        if (!env.confirm(window, QStringLiteral("Начать поверку?"),
                         w.join(QLatin1Char('\n')) + QStringLiteral("\n\nНачать всё равно?"))) {
            return std::nullopt;
        }
    }
    verify::VerificationJob job;
    job.setup.plan = plan;
    job.setup.plan_file = ss(plan_edit->text().trimmed());
    job.setup.plan_text = plan_text;
    job.setup.station = ss(station_edit->text().trimmed());
    job.setup.operator_name = ss(operator_edit->text().trimmed());
    job.setup.program_version = QVT_VERSION;
    // Meters and serials are added in pairs, so one index means the same meter in both lists. For
    // rows A, B and C with B as the reference, the lists hold A and C at 0 and 1.
    for (const MeterRow& r : rows) {
        const verify::MeterAddress a{r.port, r.sku, r.adr};
        if (r.reference->isChecked()) {
            job.setup.reference = a;
            // Taken just when a meter is the reference; with typed volume the field has no effect
            // on the job.
            job.setup.reference_serial = clean_serial(ss(reference_serial_edit->text()));
            continue;
        }
        job.setup.meters.push_back(a);
        job.setup.serials.push_back(clean_serial(ss(r.serial->text())));
    }
    job.database = ss(database());
    // A missing database is not among the listed problems; it is refused here, in place of the
    // text on screen.
    if (job.database.empty()) {
        refuse(QStringLiteral("Нельзя начать: не указан файл базы результатов."));
        return std::nullopt;
    }
    job.certificates = ss(certificates_folder());
    job.valve = ss(valve_edit->text().trimmed());
    return job;
}

// The message stands until the next show_problems(), which writes the whole text again.
void SetupPage::refuse(const QString& why) {
    problems->setText(why);
}

// Empties the serials and keeps the meters and their roles. Each field that changes sends
// textChanged, so the problems text follows.
void SetupPage::clear_serials() {
    for (MeterRow& r : rows) {
        if (r.serial) r.serial->clear();
    }
}

// Passes over the reference, whose field is disabled. The recheck at the end also replaces a
// message left by refuse().
void SetupPage::focus_first_serial() {
    for (MeterRow& r : rows) {
        if (r.serial && r.serial->isEnabled()) {
            r.serial->setFocus();
            break;
        }
    }
    show_problems();
}

QString SetupPage::database() const {
    return database_edit->text().trimmed();
}

QString SetupPage::certificates_folder() const {
    return certificates_edit->text().trimmed();
}

// Restores the last saved choices; without settings the fields keep what build() gave them. The
// ranges, certificate folder and database fall back to their current text when nothing is saved,
// while the plan, names and valve program become empty.
void SetupPage::load_choices() {
    QSettings* s = env.settings;
    if (!s) return;
    const QString port = s->value(QStringLiteral("setup/port")).toString();
    if (!port.isEmpty()) port_combo->setEditText(port);
    sku_edit->setText(s->value(QStringLiteral("setup/sku"), sku_edit->text()).toString());
    adr_edit->setText(s->value(QStringLiteral("setup/adr"), adr_edit->text()).toString());
    const QStringList meters = s->value(QStringLiteral("setup/meters")).toStringList();
    // The reference is saved as a position in the list; -1 stands for typed volume.
    const int reference = s->value(QStringLiteral("setup/reference"), -1).toInt();
    for (const QString& m : meters) {
        // "PORT@SKU:ADR": the port may hold '@' itself; the pair is after the last one.
        const int at = m.lastIndexOf(QLatin1Char('@'));
        // Drops an entry without '@' or with nothing before it. "COM3@1:5" gives 4, so the port is
        // "COM3" and the pair "1:5".
        if (at <= 0) continue;
        const auto pair = pair_of(m.mid(at + 1));
        if (!pair) continue;
        add_meter(ss(m.left(at)), pair->first, pair->second, {}, false);
    }
    // Done after the rows are added, since the button to check is made with its row. A value of -1
    // leaves typed volume selected.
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
    // Setting the field's text does not send editingFinished, so the plan is read here by hand.
    read_plan_file();
}

// Stores the form for load_choices(), under the same keys. The serials of the meters under test
// are not stored, unlike the reference's, which is saved in cleaned form.
void SetupPage::save_choices() {
    QSettings* s = env.settings;
    if (!s) return;
    s->setValue(QStringLiteral("setup/port"), port_combo->currentText());
    s->setValue(QStringLiteral("setup/sku"), sku_edit->text());
    s->setValue(QStringLiteral("setup/adr"), adr_edit->text());
    QStringList meters;
    // Stays -1 when no row is the reference, which load_choices() takes as typed volume.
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
    // Writes the values out now instead of leaving it to QSettings to do so later.
    s->sync();
}
}  // namespace qvt::stand_app
