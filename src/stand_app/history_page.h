// The stand window's history page: a meter's verifications by its serial (typed or scanned),
// newest first, each with its certificate when the certificates' folder has it, opened or
// printed from there. The window reads the history (a server's on a worker) and hands it
// to the page.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <string>
#include <vector>

#include "results_store/forwarding_store.h"
#include "results_store/records.h"
#include "stand_app/stand_window.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QWidget;

namespace qvt::stand_app {

class HistoryPage {
  public:
    // `find` is given the serial asked for, as it is kept (never empty); the window answers
    // with one of the show_ calls. `env` and `window` (the dialogs' parent) outlive the page.
    HistoryPage(const StandEnvironment& env, QWidget* window,
                std::function<void(const std::string& serial)> find);
    HistoryPage(const HistoryPage&) = delete;
    HistoryPage& operator=(const HistoryPage&) = delete;

    QWidget* widget() const { return page; }

    // The history is being read (from the site's server when `server`).
    void show_waiting(bool server);
    void show_failure(const QString& why);
    // The answer, with each entry's certificate file (in the answer's order; empty: none).
    // From a server: from every station, or the stand's own when the server did not answer.
    void show_answer(const std::string& serial, const results::HistoryAnswer& answer,
                     bool server, const QStringList& certificates);

  private:
    void build();
    void find_history();
    void show(const std::string& serial, const std::vector<results::HistoryEntry>& entries,
              const QString& source_note, const QStringList& certificates);

    const StandEnvironment& env;
    QWidget* window;
    std::function<void(const std::string& serial)> find;
    QWidget* page = nullptr;

    QLineEdit* history_serial = nullptr;
    QPushButton* history_find = nullptr;
    QTableWidget* history_table = nullptr;
    QLabel* history_status = nullptr;
    QPushButton* history_open = nullptr;
    QPushButton* history_print = nullptr;
    QStringList history_certificates;
};

// The certificate of a meter's stored run: the file its store noted, when it is there; for a
// run stored before files were noted, the file in `folder` named for its serial whose page
// names the run. Empty when there is none. Reads the disk: called off the window's thread.
QString certificate_of(const QString& folder, const results::HistoryEntry& entry);

}  // namespace qvt::stand_app
