/*
 * Builds a search field, a results table and certificate buttons, and fills the table from answers
 * handed in from outside. A search clears the old rows, passes the cleaned serial to the find
 * callback and returns; the reply comes back later or at once through a show_ call. The table and
 * history_certificates run in parallel, row for row, and the buttons rely on that to pick a file.
 * certificate_of stands apart from the widgets and works only on the disk and one stored entry.
 */
#include "history_page.h"

#include <QAbstractItemView>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTableWidget>
#include <QVBoxLayout>

#include "presentation/certificate.h"
#include "stand_app/setup_checks.h"
#include "window_texts.h"

namespace qvt::stand_app {

HistoryPage::HistoryPage(const StandEnvironment& e, QWidget* w,
                         std::function<void(const std::string& serial)> f)
    : env(e), window(w), find(std::move(f)) {
    build();
}

// The page widget is made without a parent and this class never deletes it, so it belongs to
// whatever widget it is later put into. The controls are its children and go with it.
void HistoryPage::build() {
    page = new QWidget;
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

    // With page as the context object, the connections end when the page is destroyed. Return in
    // the serial field does the same as the button, which suits a scanner that ends with Enter.
    QObject::connect(history_find, &QPushButton::clicked, page, [this] { find_history(); });
    QObject::connect(history_serial, &QLineEdit::returnPressed, page, [this] { find_history(); });
    // The current row is -1 while the table is empty, as it is between a search and its answer.
    // The bounds check turns that into an empty path, the same result as a row without a
    // certificate, so both buttons need one test only.
    const auto selected_certificate = [this]() -> QString {
        const int row = history_table->currentRow();
        if (row < 0 || row >= history_certificates.size()) return {};
        return history_certificates[row];
    };
    QObject::connect(history_open, &QPushButton::clicked, page, [this, selected_certificate] {
        const QString path = selected_certificate();
        if (path.isEmpty()) {
            history_status->setText(
                QStringLiteral("У выбранной поверки нет сертификата в папке сертификатов."));
        } else if (!env.open_file(path)) {
            history_status->setText(QStringLiteral("Не удалось открыть ") + path);
        }
    });
    QObject::connect(history_print, &QPushButton::clicked, page, [this, selected_certificate] {
        const QString path = selected_certificate();
        history_status->setText(
            path.isEmpty()
                ? QStringLiteral("У выбранной поверки нет сертификата в папке сертификатов.")
                : env.print(window, path));
    });
}

// The table and the certificate list are emptied together and before find is called: old results
// never stand under a new serial, and an answer given from inside the callback is not wiped
// afterwards.
void HistoryPage::find_history() {
    const std::string serial = clean_serial(ss(history_serial->text()));
    history_table->setRowCount(0);
    history_certificates.clear();
    if (serial.empty()) {
        history_status->setText(QStringLiteral("Введите или отсканируйте заводской номер."));
        return;
    }
    find(serial);
}

void HistoryPage::show_waiting(bool server) {
    history_status->setText(server ? QStringLiteral("История запрошена у сервера результатов…")
                                   : QStringLiteral("История читается…"));
}

void HistoryPage::show_failure(const QString& why) {
    history_status->setText(QStringLiteral("История не прочитана: ") + why);
}

// The note begins with a space because show appends it straight after its own sentence. For a
// history read locally it stays empty.
void HistoryPage::show_answer(const std::string& serial, const results::HistoryAnswer& answer,
                              bool server, const QStringList& certificates) {
    QString note;
    if (server) {
        note = answer.from_server ? QStringLiteral(" Со всех стендов (сервер результатов).")
                                  : QStringLiteral(" Только этого стенда: сервер не ответил (") +
                                        qs(answer.why_local) + QStringLiteral(").");
    }
    show(serial, answer.entries, note, certificates);
}

// Expects history_certificates to be empty, as find_history leaves it, since the rows' paths are
// appended here.
void HistoryPage::show(const std::string& serial, const std::vector<results::HistoryEntry>& entries,
                       const QString& source_note, const QStringList& certificates) {
    history_table->setRowCount(static_cast<int>(entries.size()));
    int row = 0;
    // Newest first: the operator looks for the last result.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it, ++row) {
        const results::HistoryEntry& e = *it;
        // Rows run backwards while certificates follow the entries' order, so the index is counted
        // from the reverse iterator. With three entries the first row has distance 3 and index 2,
        // the last row distance 1 and index 0.
        const auto index = static_cast<qsizetype>(std::distance(it, entries.rend()) - 1);
        const QString certificate = index < certificates.size() ? certificates[index] : QString();
        // Appended even when empty, so that the list's index stays equal to the table's row.
        history_certificates << certificate;
        // The order must match the eight column headers set in build.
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
    // Selecting the newest run lets the buttons work without a click in the table.
    if (!entries.empty()) history_table->selectRow(0);
    history_status->setText(
        (entries.empty()
             ? QStringLiteral("Поверок счётчика %1 в базе нет.").arg(qs(serial))
             : QStringLiteral("Поверок счётчика %1: %2.").arg(qs(serial)).arg(entries.size())) +
        source_note);
}

QString certificate_of(const QString& folder, const results::HistoryEntry& entry) {
    for (const std::string& noted : entry.certificates) {
        if (QFileInfo::exists(qs(noted))) return qs(noted);
    }
    // Noted files that are all gone give an empty result: the folder is searched only for an entry
    // that has none noted.
    if (!entry.certificates.empty() || folder.isEmpty()) return {};
    // A certificate is named by its serial and the run's start as the certificate tells it,
    // which may be a second or two before the store's; so any time of the serial's name is
    // looked at, and the page must name the run (a certificate of another run is not it).
    const std::string name = poll::certificate_file_name(entry.meter.serial, entry.run.started_at);
    constexpr std::size_t kTimeAndExtension = 30;  // "_2026-12-16_14-05-30+0300.html"
    // A name of 30 characters or fewer would leave no stem to search by.
    if (name.size() <= kTimeAndExtension) return {};
    const QString stem = qs(name.substr(0, name.size() - kTimeAndExtension));
    // The wildcard below also lets through names with more text between the stem and the date, and
    // ignores letter case; this pattern rejects both. The optional group accepts a numbered name
    // such as one ending in "+0300-2.html".
    const QRegularExpression pattern(
        QStringLiteral("^") + QRegularExpression::escape(stem) +
        QStringLiteral("_\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2}[+-]\\d{4}(-\\d+)?\\.html$"));
    const QStringList files =
        QDir(folder).entryList({stem + QStringLiteral("_*.html")}, QDir::Files, QDir::Name);
    for (const QString& file : files) {
        if (!pattern.match(file).hasMatch()) continue;
        const QString path = QDir(folder).filePath(file);
        // A file that yields no text is passed over. The first file in name order that contains
        // the run's id is taken.
        const auto text = file_text(ss(path));
        if (text && text->find(entry.run.run_id) != std::string::npos) return path;
    }
    return {};
}

}  // namespace qvt::stand_app
