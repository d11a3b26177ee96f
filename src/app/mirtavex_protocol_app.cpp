#include "app/mirtavex_protocol_app.h"

#include <algorithm>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QVBoxLayout>

#include "platform/os_error.h"
#include "protocol/service_table.h"
#include "serial_link/port_list.h"
#include "session/connection_texts.h"
#include "session/line_settings.h"
#include "session/raw_line.h"
#include "session/request_cycle.h"

namespace qvt {

// Where a reader task hands its outcome. Set to null, under port_lock, when the
// application object goes away, so a task that wakes later hands nothing over.
struct MIRTAVEXProtocolApp::Delivery {
    MIRTAVEXProtocolApp* app = nullptr;
    QObject* context = nullptr;
};

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}
QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// The kind of system from the object's two flags, which decide everything that differs.
OsKind os_kind_of(bool is_linux, bool is_windows) {
    return is_linux ? OsKind::Linux : is_windows ? OsKind::Windows : OsKind::Other;
}

// Widths are given in characters of the window's font.
int char_width(const QWidget* w) {
    return QFontMetrics(w->font()).averageCharWidth();
}

// A line edit as wide as `chars` average characters of text, plus its own frame.
void set_width_in_chars(QLineEdit* edit, int chars) {
    QFontMetrics fm(edit->font());
    const int frame = edit->sizeHint().width() - 17 * fm.horizontalAdvance(QLatin1Char('x'));
    edit->setFixedWidth(chars * fm.averageCharWidth() + std::max(frame, 0));
}

// Grid cells have no padding of their own: a widget gets its margins from a plain
// container around it.
QWidget* padded(QWidget* child, int left, int top, int right, int bottom,
                Qt::Alignment alignment = {}) {
    auto* box = new QWidget;
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(left, top, right, bottom);
    layout->setSpacing(0);
    layout->addWidget(child, 0, alignment);
    return box;
}
QWidget* padded(QWidget* child, int padx, int pady, Qt::Alignment alignment = {}) {
    return padded(child, padx, pady, padx, pady, alignment);
}

void append_at_end(QPlainTextEdit* area, const std::string& text) {
    // A cursor of our own: the operator's caret stays where it is, and the text goes
    // after whatever stands at the very end, even a half line the operator typed.
    QTextCursor cursor(area->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(qs(text + "\n"));
    area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
}

std::string text_of(const QLineEdit* edit) {
    return edit->text().toStdString();
}

void show_dialog(QWidget* parent, QMessageBox::Icon icon, const char* title,
                 const std::string& text) {
    QMessageBox box(icon, QString::fromUtf8(title), qs(text), QMessageBox::Ok, parent);
    box.exec();
}

// A failure that no operation handles: its description goes to the error output and the
// event loop goes on.
void report_unhandled(const std::exception& e) {
    std::cerr << exception_text(e) << std::endl;
}

// The handler of a control: whatever escapes the operation is reported, never thrown into Qt.
template <typename Operation>
auto handler(Operation operation) {
    return [operation] {
        try {
            operation();
        } catch (const std::exception& e) {
            report_unhandled(e);
        }
    };
}

}  // namespace

AppEnvironment AppEnvironment::system() {
    AppEnvironment env;
    env.enumerate_ports = [] { return list_serial_ports(); };
    return env;
}

MIRTAVEXProtocolApp::MIRTAVEXProtocolApp(QWidget* root_window, AppEnvironment env)
    : env_(std::move(env)),
      root(root_window),
      log_file(env_.clock, env_.files),
      delivery(std::make_shared<Delivery>()) {
    root->setWindowTitle(QStringLiteral("Tarvemo QVT Stream"));
    root->resize(900, 750);

    const OsKind os = os_kind(env_.os.system);
    is_linux = os == OsKind::Linux;
    is_windows = os == OsKind::Windows;

    port = std::make_shared<PortState>();
    is_connected = false;

    delivery->app = this;
    delivery->context = &outcome_context;

    create_widgets();
}

MIRTAVEXProtocolApp::~MIRTAVEXProtocolApp() {
    // Reader tasks hand over under port_lock; after this nothing reaches the window.
    std::lock_guard lock(port->port_lock);
    delivery->app = nullptr;
    delivery->context = nullptr;
}

void MIRTAVEXProtocolApp::create_widgets() {
    auto* outer = new QVBoxLayout(root);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* frames = new QVBoxLayout;
    frames->setContentsMargins(10, 5, 10, 5);
    frames->setSpacing(10);  // 5 below one frame plus 5 above the next
    outer->addLayout(frames, 1);

    auto make_frame = [&](const char* title) {
        auto* frame = new QGroupBox(QString::fromUtf8(title));
        auto* body = new QGridLayout(frame);
        body->setContentsMargins(10, 10, 10, 10);
        body->setSpacing(0);
        return std::pair{frame, body};
    };

    // Connection settings.
    auto [connection_frame, connection] = make_frame("Настройки подключения");
    frames->addWidget(connection_frame);
    auto add_label = [](QGridLayout* grid, const char* text, int row, int column) {
        grid->addWidget(new QLabel(QString::fromUtf8(text)), row, column,
                        Qt::AlignLeft | Qt::AlignVCenter);
    };
    auto add_entry = [this](QGridLayout* grid, const char* text, int row, int column) {
        auto* edit = new QLineEdit(QString::fromUtf8(text));
        set_width_in_chars(edit, 8);
        grid->addWidget(padded(edit, 5, 2), row, column, Qt::AlignCenter);
        return edit;
    };

    add_label(connection, "Порт:", 0, 0);
    port_combo = new QComboBox;
    port_combo->setEditable(true);
    port_combo->setInsertPolicy(QComboBox::NoInsert);
    port_combo->setMinimumContentsLength(15);
    port_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    connection->addWidget(padded(port_combo, 5, 2), 0, 1, Qt::AlignCenter);
    auto* refresh_btn = new QPushButton(QStringLiteral("Обновить порты"));
    connection->addWidget(padded(refresh_btn, 5, 0), 0, 2, Qt::AlignCenter);
    connect_btn = new QPushButton(QStringLiteral("Подключить"));
    connection->addWidget(padded(connect_btn, 5, 0), 0, 3, Qt::AlignCenter);

    add_label(connection, "Sku (устройство):", 1, 0);
    sku_var = add_entry(connection, "1", 1, 1);
    add_label(connection, "Adr (устройство):", 1, 2);
    adr_var = add_entry(connection, "1", 1, 3);
    add_label(connection, "SPC (ПК):", 2, 0);
    spc_var = add_entry(connection, "1", 2, 1);
    add_label(connection, "APC (ПК):", 2, 2);
    apc_var = add_entry(connection, "1", 2, 3);
    // The columns keep their natural widths: the spare width goes to an empty column.
    connection->setColumnStretch(4, 1);

    // Services.
    auto [services_frame, services_grid] = make_frame("Сервисы");
    frames->addWidget(services_frame);
    for (std::size_t i = 0; i < services.size(); ++i) {
        const ServiceInfo service = services[i];
        auto* button = new QPushButton(qs(service.label));
        button->setMinimumWidth(24 * char_width(button));
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        services_grid->addWidget(padded(button, 3, 2), static_cast<int>(i / 4),
                                 static_cast<int>(i % 4));
        QObject::connect(
            button, &QPushButton::clicked, root,
            handler([this, number = service.number] { send_service_request(number); }));
    }
    for (int column = 0; column < 4; ++column) services_grid->setColumnStretch(column, 1);

    auto* service252_frame = new QWidget;
    auto* cw = new QHBoxLayout(service252_frame);
    cw->setContentsMargins(0, 0, 0, 0);
    cw->setSpacing(0);
    cw->addWidget(new QLabel(QStringLiteral("C:")));
    cw->addSpacing(2);
    c_var = new QLineEdit(QStringLiteral("17"));
    set_width_in_chars(c_var, 5);
    cw->addWidget(c_var);
    cw->addSpacing(10);
    cw->addWidget(new QLabel(QStringLiteral("W:")));
    cw->addSpacing(2);
    w_var = new QLineEdit(QStringLiteral("0"));
    set_width_in_chars(w_var, 5);
    cw->addWidget(w_var);
    services_grid->addWidget(padded(service252_frame, 5, 2), 2, 3,
                             Qt::AlignRight | Qt::AlignVCenter);

    // Output.
    auto [output_frame, output_body] = make_frame("Вывод данных");
    frames->addWidget(output_frame, 1);
    output_text = new QPlainTextEdit;
    // The program's own lines are no edit of the operator's: undo must not take them off
    // the screen, and a long session must not keep a history of every line.
    output_text->setUndoRedoEnabled(false);
    // The bar is there from the start, so the area keeps its width when the first long
    // reply arrives.
    output_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    const int line = QFontMetrics(output_text->font()).lineSpacing();
    const int text_frame = 2 * output_text->frameWidth() +
                           static_cast<int>(2 * output_text->document()->documentMargin());
    output_text->setMinimumHeight(6 * line + text_frame);
    output_body->addWidget(output_text, 0, 0);

    // Raw data.
    auto [raw_frame, raw_body] = make_frame("Сырые данные HEX");
    frames->addWidget(raw_frame);
    raw_text = new QPlainTextEdit;
    raw_text->setUndoRedoEnabled(false);
    raw_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    raw_text->setFixedHeight(5 * line + text_frame);
    raw_body->addWidget(raw_text, 0, 0);

    // Status line.
    status_bar = new QLabel(qs("Готов к работе | ОС: " + env_.os.system + " " + env_.os.release));
    status_bar->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    outer->addWidget(status_bar);

    QObject::connect(refresh_btn, &QPushButton::clicked, root,
                     handler([this] { refresh_ports(); }));
    QObject::connect(connect_btn, &QPushButton::clicked, root,
                     handler([this] { toggle_connection(); }));

    // The window is drawn, complete, by the first message that brings it up to date.
    root->show();

    refresh_ports();
    create_log_file();
}

void MIRTAVEXProtocolApp::create_log_file() {
    log_file.create(env_.os.system, env_.os.release);
    log_message("Лог-файл создан: " + log_file.path());
}

void MIRTAVEXProtocolApp::write_to_log(const std::string& message) {
    log_file.write_entry(message);
}

void MIRTAVEXProtocolApp::refresh_ports() {
    try {
        const std::vector<std::string> ports =
            filter_and_order_ports(os_kind_of(is_linux, is_windows), env_.enumerate_ports());
        QStringList entries;
        for (const std::string& name : ports) entries << qs(name);
        port_combo->clear();
        port_combo->addItems(entries);
        if (!ports.empty()) {
            port_combo->setEditText(entries.front());
        } else {
            port_combo->setEditText(QString());
            log_message("COM-порты не обнаружены");
        }
    } catch (const std::exception& e) {
        log_message("Ошибка при сканировании портов: " + exception_text(e));
    }
}

void MIRTAVEXProtocolApp::toggle_connection() {
    if (!is_connected)
        connect_serial();
    else
        disconnect_serial();
}

void MIRTAVEXProtocolApp::connect_serial() {
    const std::string port_name = port_var();
    if (port_name.empty()) {
        show_dialog(root, QMessageBox::Critical, "Ошибка", "Выберите COM-порт");
        return;
    }
    try {
        std::unique_ptr<SerialPort> handle =
            SerialPort::open(meter_line_settings(os_kind_of(is_linux, is_windows), port_name));
        {
            std::lock_guard lock(port->port_lock);
            port->ser = std::move(handle);
        }
        is_connected = true;
        connect_btn->setText(QStringLiteral("Отключить"));
        status_bar->setText(qs("Подключено к " + port_name));
        log_message(std::string(connected_message));
    } catch (const PortError& e) {
        show_dialog(root, QMessageBox::Critical, "Ошибка подключения",
                    port_error_dialog_text(is_linux, e.what(), access_denied(e)));
    } catch (const std::exception& e) {
        show_dialog(root, QMessageBox::Critical, "Ошибка подключения",
                    connect_failure_dialog_text(window_failure_text(e)));
    }
}

void MIRTAVEXProtocolApp::disconnect_serial() {
    std::string close_failure;
    {
        std::lock_guard lock(port->port_lock);
        if (port->ser && port->ser->is_open()) {
            try {
                port->ser->close();
            } catch (const std::exception& e) {
                close_failure = window_failure_text(e);
            }
        }
    }
    is_connected = false;
    connect_btn->setText(QStringLiteral("Подключить"));
    status_bar->setText(QStringLiteral("Отключено"));
    // The handle is closed either way; the operator learns the port may not be released.
    if (!close_failure.empty()) log_message(close_failure_message(close_failure));
    log_message(std::string(disconnected_message));
}

void MIRTAVEXProtocolApp::send_service_request(std::uint8_t service_num) {
    if (!is_connected) {
        show_dialog(root, QMessageBox::Warning, "Предупреждение",
                    "Сначала подключитесь к устройству");
        return;
    }
    try {
        const Frame request = build_request(service_num, field_texts());
        show_request(
            service_num, request,
            [this](std::string_view prefix, std::span<const std::uint8_t> bytes) {
                log_raw_data(std::string(prefix), bytes);
            },
            [this](const std::string& line) { log_message(line); });
        {
            std::lock_guard lock(port->port_lock);
            if (!port->ser) throw std::runtime_error("порт не открыт");
            port->ser->write_all(request);
        }
        start_reader_task();
    } catch (const std::exception& e) {
        log_message(send_failure_message(window_failure_text(e)));
    }
}

void MIRTAVEXProtocolApp::start_reader_task() {
    // The task co-owns the port state and the delivery, never the application object.
    std::thread([state = port, target = delivery, window = env_.reply_window] {
        read_response(state, window, [&target](ReadOutcome outcome) {
            // Called with port_lock held: the application object cannot go away meanwhile.
            if (target->context == nullptr) return;
            MIRTAVEXProtocolApp* app = target->app;
            QMetaObject::invokeMethod(
                target->context,
                [app, outcome = std::move(outcome)]() mutable {
                    app->receive_outcome(std::move(outcome));
                },
                Qt::QueuedConnection);
        });
    }).detach();
}

void MIRTAVEXProtocolApp::receive_outcome(ReadOutcome outcome) {
    pending_outcomes.push_back(std::move(outcome));
    // An outcome handed over while another is being shown (the sink processes events
    // between lines) waits for that one to be complete.
    if (showing_outcome) return;
    showing_outcome = true;
    while (!pending_outcomes.empty()) {
        const ReadOutcome next = std::move(pending_outcomes.front());
        pending_outcomes.pop_front();
        try {
            show_outcome(next);
        } catch (const std::exception& e) {
            try {
                log_message(read_failure_message(window_failure_text(e)));
            } catch (const std::exception& again) {
                report_unhandled(again);
            }
        }
    }
    showing_outcome = false;
}

void MIRTAVEXProtocolApp::show_outcome(const ReadOutcome& outcome) {
    show_read_outcome(
        outcome,
        [this](std::string_view prefix, std::span<const std::uint8_t> bytes) {
            log_raw_data(std::string(prefix), bytes);
        },
        [this](const std::string& line) { log_message(line); });
}

void MIRTAVEXProtocolApp::log_message(const std::string& message) {
    append_at_end(output_text, message);
    write_to_log(message);
    // Bring the window up to date (pending drawing and input included): the line is on
    // screen while the caller goes on.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

void MIRTAVEXProtocolApp::log_raw_data(const std::string& prefix,
                                       std::span<const std::uint8_t> data) {
    const std::string line = format_raw_line(prefix, data);
    append_at_end(raw_text, line);
    write_to_log(line);
}

std::string MIRTAVEXProtocolApp::port_var() const {
    return port_combo->currentText().toStdString();
}

std::string MIRTAVEXProtocolApp::status_var() const {
    return status_bar->text().toStdString();
}

FieldTexts MIRTAVEXProtocolApp::field_texts() const {
    return {text_of(sku_var), text_of(adr_var), text_of(spc_var),
            text_of(apc_var), text_of(c_var),   text_of(w_var)};
}

QLineEdit* MIRTAVEXProtocolApp::field_entry(Field field) const {
    switch (field) {
        case Field::sku:
            return sku_var;
        case Field::adr:
            return adr_var;
        case Field::spc:
            return spc_var;
        case Field::apc:
            return apc_var;
        case Field::c:
            return c_var;
        case Field::w:
            return w_var;
    }
    return nullptr;
}

}  // namespace qvt
