// Entry of Tarvemo QVT Stream: two console lines, the window, the event loop.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <QApplication>
#include <QWidget>

#ifdef _WIN32
#include <windows.h>
#endif

#include "app/mirtavex_protocol_app.h"
#include "app/qt_arguments.h"
#include "app/runtime_identity.h"
#include "platform/os_error.h"
#include "platform/os_identity.h"
#ifdef _WIN32
#include "platform/text_conversion.h"
#endif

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

#ifdef _WIN32
bool usable_handle(DWORD which) {
    const HANDLE h = GetStdHandle(which);
    return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

// The program is a window program, so Explorer and the Start menu open no console for it.
// Started from cmd or PowerShell it writes its console lines to that console all the same;
// output redirected to a file or a pipe stays where it was sent. Tells whether the error
// output reaches anybody.
bool attach_parent_console() {
    if (usable_handle(STD_OUTPUT_HANDLE) && usable_handle(STD_ERROR_HANDLE)) return true;
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return usable_handle(STD_ERROR_HANDLE);
    if (!usable_handle(STD_OUTPUT_HANDLE)) std::freopen("CONOUT$", "w", stdout);
    if (!usable_handle(STD_ERROR_HANDLE)) std::freopen("CONOUT$", "w", stderr);
    return true;
}
#endif

// A failure that ends start-up goes to the error output; a window program started without
// a console has none that anybody reads, so there it is also shown in a message box.
void report_startup_failure([[maybe_unused]] bool error_output_seen, const std::string& text) {
    std::cerr << text << std::endl;
#ifdef _WIN32
    if (!error_output_seen) {
        const std::wstring wide = qvt::to_wide(text, qvt::InvalidUtf8::replace).value_or(std::wstring());
        MessageBoxW(nullptr, wide.c_str(), L"Tarvemo QVT Stream", MB_OK | MB_ICONERROR);
    }
#endif
}

}  // namespace

int main(int argc, char** argv) {
    bool error_output_seen = true;
#ifdef _WIN32
    error_output_seen = attach_parent_console();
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
        report_startup_failure(error_output_seen, qvt::exception_text(e));
        return EXIT_FAILURE;
    }
}
