// Entry of the stand window: the operator's choices from the user's settings, the window, the
// event loop.
#include <QApplication>
#include <QSettings>
#include <cstdio>
#include <cstdlib>

#include "stand_app/qt_translation.h"
#include "stand_app/stand_window.h"

namespace {

// A window that cannot be made (no display) ends the program with Qt's own description and a
// plain failure status, instead of an abort.
void message_handler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    if (type == QtFatalMsg) {
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }
}

}  // namespace

int main(int argc, char** argv) {
    qInstallMessageHandler(message_handler);
    // Qt reads no command-line arguments of ours: it is given the program's name only.
    int qt_argc = 1;
    char* qt_argv[] = {argv[0], nullptr};
    (void)argc;
    QApplication app(qt_argc, qt_argv);
    QApplication::setOrganizationName(QStringLiteral("tarvemo-qvt-stream"));
    QApplication::setApplicationName(QStringLiteral("tarvemo-qvt-stand"));
    qvt::stand_app::install_qt_translation(app);
    // A text file the engineer can read, in the project's folder beside the results:
    // $XDG_CONFIG_HOME/tarvemo-qvt-stream/tarvemo-qvt-stand.ini, or
    // %APPDATA%\tarvemo-qvt-stream\tarvemo-qvt-stand.ini.
    QSettings settings(QSettings::IniFormat, QSettings::UserScope,
                       QStringLiteral("tarvemo-qvt-stream"), QStringLiteral("tarvemo-qvt-stand"));
    qvt::stand_app::StandWindow window(qvt::stand_app::system_environment(&settings));
    window.resize(1100, 860);
    window.show();
    const int status = app.exec();
    // A run that did not end within the close's wait (a valve program that cannot be ended)
    // is not waited for: nothing it holds needs the process's orderly end, and its run is
    // marked aborted at the next opening of the store.
    if (window.left_work_running()) {
        std::fflush(stdout);
        std::_Exit(status);
    }
    return status;
}
