// qvt_bench MODE [--option value]...: the in-process figures and robustness runs. Runs the
// real application object on the offscreen platform unless QT_QPA_PLATFORM says otherwise.
// Exit status 0 when every check of the mode held.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include <QApplication>

#include "harness.h"
#include "modes.h"

namespace {

// Set by main to whatever qInstallMessageHandler returns. quiet_handler calls it without a null
// test, so it must hold a handler before Qt logs anything.
QtMessageHandler default_handler = nullptr;

// The offscreen platform says this of every window; nothing to learn from it.
void quiet_handler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // Matches the text anywhere in the message, whatever its type or category; the rest goes on to
    // the previous handler unchanged.
    if (message.contains(QLatin1String("propagateSizeHints"))) return;
    default_handler(type, context, message);
}

const char* kUsage =
    "usage: qvt_bench MODE [--meter-sim PATH] [options]\n"
    "  reply-window   [--count 500] [--service 100] [--delay 10]\n"
    "  responsiveness [--presses 100] [--interval 20]\n"
    "  long-session   [--lines 100000] [--samples 300] [--fill sink|direct]\n"
    "  soak           [--count 10000] [--interval 20] [--faults 0.2] [--seed 1] [--warmup 200] "
    "[--heap-limit BYTES]\n"
    "  device-gone\n"
    "  log-removed\n"
    "  log-full       [--dev-full]\n"
    "  close-in-flight [--presses 20]\n"
    "  paint-census   [--messages 100]\n"
    "  undo-check\n";

}  // namespace

int main(int argc, char** argv) {
    using namespace qvt::bench;
    // Without a mode the program ends before Qt starts, with status 2 and no RESULT line.
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string mode = argv[1];
    Options opt;
    // Copied before QApplication is built, because its constructor may take arguments it
    // recognises out of argv. Starting at 2 keeps the mode name out of the options.
    for (int i = 2; i < argc; ++i) opt.args.emplace_back(argv[i]);
    // The link resolves to the running executable, so the default is found beside it whatever the
    // current directory. This has to be set before a mode starts a MeterSim.
    MeterSim::program = opt.get(
        "meter-sim",
        (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "meter-sim").string());

    default_handler = qInstallMessageHandler(quiet_handler);
    // QApplication picks its platform plugin while it is constructed, so this must come first. A
    // variable that is set but empty also gets offscreen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    print_machine();
    std::printf("mode: %s\n", mode.c_str());

    try {
        // Stays 2 only when no mode matches: usage is printed, then RESULT ... FAIL, and the exit
        // status is 2.
        int rc = 2;
        if (mode == "reply-window")
            rc = mode_reply_window(opt);
        else if (mode == "responsiveness")
            rc = mode_responsiveness(opt);
        else if (mode == "long-session")
            rc = mode_long_session(opt);
        else if (mode == "soak")
            rc = mode_soak(opt);
        else if (mode == "device-gone")
            rc = mode_device_gone(opt);
        else if (mode == "log-removed")
            rc = mode_log_removed(opt);
        else if (mode == "log-full")
            rc = mode_log_full(opt);
        else if (mode == "close-in-flight")
            rc = mode_close_in_flight(opt);
        else if (mode == "paint-census")
            rc = mode_paint_census(opt);
        else if (mode == "undo-check")
            rc = mode_undo_check(opt);
        else
            std::fputs(kUsage, stderr);
        std::printf("RESULT %s %s\n", mode.c_str(), rc == 0 ? "PASS" : "FAIL");
        std::fflush(stdout);
        return rc;
    } catch (const std::exception& e) {
        // An exception leaving a mode still yields a RESULT line, with status 1.
        std::fprintf(stderr, "qvt_bench %s: %s\n", mode.c_str(), e.what());
        std::printf("RESULT %s FAIL\n", mode.c_str());
        return 1;
    }
}
