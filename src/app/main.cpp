// Entry of Tarvemo QVT Stream: two console lines, the window, the event loop.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

#include <QApplication>
#include <QWidget>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include "app/mirtavex_protocol_app.h"
#include "app/qt_arguments.h"
#include "app/runtime_identity.h"
#include "os_error/os_error.h"
#include "output/os_identity.h"

namespace {

// A window that cannot be made (no display) ends the program with Qt's own description
// and a plain failure status, instead of an abort.
void message_handler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    if (type == QtFatalMsg) {
        std::fflush(stderr);
        std::_Exit(EXIT_FAILURE);
    }
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    SetConsoleOutputCP(CP_UTF8);
#endif
    const qvt::OsIdentity os = qvt::current_os();
    std::cout << "Запуск на " << os.system << " " << os.release << '\n'
              << qvt::runtime_identity() << std::endl;

    qInstallMessageHandler(message_handler);
    qvt::QtArguments qt_arguments(argc, argv);
    QApplication application(qt_arguments.argc(), qt_arguments.argv());
    QWidget root;
    try {
        qvt::MIRTAVEXProtocolApp app(&root);
        return application.exec();
    } catch (const std::exception& e) {
        std::cerr << qvt::exception_text(e) << std::endl;
        return EXIT_FAILURE;
    }
}
