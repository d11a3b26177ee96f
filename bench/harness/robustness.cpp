// Robustness runs in process: a long soak with faults, the device gone while connected,
// log trouble (directory removed, file system full), and the end of the application object
// with reader tasks in flight.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTextDocument>
#include <string_view>
#include <QTimer>

#include "harness.h"
#include "platform/os_error.h"
#include "modes.h"
#include "protocol/service_table.h"

namespace qvt::bench {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(const QPlainTextEdit* area) {
    std::vector<std::string> lines;
    std::istringstream in(area->toPlainText().toStdString());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> lines_from(const QPlainTextEdit* area, std::size_t mark) {
    auto all = lines_of(area);
    if (mark >= all.size()) return {};
    return {all.begin() + static_cast<long>(mark), all.end()};
}

std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += "      | " + l + "\n";
    return text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool outcomes_complete(const Session& s) {
    const LogCounts c = count_log(const_cast<Session&>(s).log_text());
    return c.outcomes() >= c.requests - c.send_failures;
}

// Gives both areas new, empty documents (and deletes the old ones), so that what the heap
// holds afterwards is everything but the areas' text, its layout and its undo history.
void renew_documents(QPlainTextEdit* out, QPlainTextEdit* raw) {
    for (QPlainTextEdit* area : {out, raw}) {
        QPointer<QTextDocument> old = area->document();
        auto* fresh = new QTextDocument(area);
        fresh->setDocumentLayout(new QPlainTextDocumentLayout(fresh));
        fresh->setDefaultFont(old->defaultFont());
        fresh->setUndoRedoEnabled(old->isUndoRedoEnabled());  // as the program set its areas
        area->setDocument(fresh);  // deletes the document it made itself
        delete old.data();
    }
    run_for(std::chrono::milliseconds(100));
}

// Captures what the program writes to std::cerr (its reports of unhandled failures).
class CerrCapture {
  public:
    CerrCapture() : previous_(std::cerr.rdbuf(buffer_.rdbuf())) {}
    ~CerrCapture() { std::cerr.rdbuf(previous_); }
    std::string text() const { return buffer_.str(); }

  private:
    std::ostringstream buffer_;
    std::streambuf* previous_;
};

}  // namespace

// 10,000 requests at 50 a second against meter-sim with random faults: every press that wrote
// must get exactly one outcome; threads and descriptors come back to where they were; the
// heap apart from the two text areas does not grow.
int mode_soak(const Options& opt) {
    const long count = opt.number("count", 10000);
    const long interval = opt.number("interval", 20);
    const std::string faults = opt.get("faults", "0.2");
    const std::string seed = opt.get("seed", "1");
    WorkDir dir;
    MeterSim sim({"--faults", faults, "--seed", seed});
    Session s;
    if (!check(s.connect_to(sim.path()), "connected to meter-sim (--faults " + faults + ")"))
        return 1;
    QPlainTextEdit* out = s.app().output_area();
    QPlainTextEdit* raw = s.app().raw_area();

    // A warm-up of the same presses first: caches of Qt's (glyphs, layouts) fill once.
    const long warmup = opt.number("warmup", 200);
    for (long i = 0; i < warmup; ++i) {
        s.press(services[static_cast<std::size_t>(i) % services.size()].number);
        run_for(std::chrono::milliseconds(interval));
    }
    run_for(std::chrono::milliseconds(300));
    const LogCounts warm = count_log(s.log_text());
    // Both areas get fresh documents before and after, so the heap compares without them.
    renew_documents(out, raw);
    const int threads_before = thread_count();
    const int fds_before = fd_count();
    const long rss_before = rss_kb();
    const long heap_before = heap_in_use_bytes();
    const double cpu_before = cpu_ms();

    long pressed = 0;
    int max_threads = threads_before;
    const auto started = Clock::now();
    QTimer presser;
    presser.setTimerType(Qt::PreciseTimer);
    QObject::connect(&presser, &QTimer::timeout, [&] {
        if (pressed >= count) {
            presser.stop();
            return;
        }
        s.press(services[static_cast<std::size_t>(pressed) % services.size()].number);
        ++pressed;
        max_threads = std::max(max_threads, thread_count());
        if (pressed % 1000 == 0) {
            std::printf("  %ld presses, %.0f s, RSS %ld kB, threads %d\n", pressed,
                        ms_since(started) / 1000, rss_kb(), thread_count());
            std::fflush(stdout);
        }
    });
    presser.start(static_cast<int>(interval));
    run_until([&] { return pressed >= count; },
              std::chrono::milliseconds(count * interval * 3 + 10000));
    const double run_s = ms_since(started) / 1000;
    const bool settled = run_until([&] { return outcomes_complete(s); }, std::chrono::seconds(5));
    run_for(std::chrono::milliseconds(500));  // reader tasks that handed over have ended
    const double cpu_after = cpu_ms();

    LogCounts log = count_log(s.log_text());
    log.requests -= warm.requests;
    log.send_failures -= warm.send_failures;
    log.received -= warm.received;
    log.timeouts -= warm.timeouts;
    log.not_open -= warm.not_open;
    log.read_errors -= warm.read_errors;
    const long wrote = log.requests - log.send_failures;
    const long lost = wrote - log.outcomes();
    const long rss_after = rss_kb();
    const long heap_with_areas = heap_in_use_bytes();
    const int out_blocks = out->document()->blockCount();
    std::printf("undo steps kept: output area %d, raw data area %d\n",
                out->document()->availableUndoSteps(), raw->document()->availableUndoSteps());
    out->clear();
    raw->clear();
    run_for(std::chrono::milliseconds(100));
    const long heap_cleared = heap_in_use_bytes();
    renew_documents(out, raw);
    const long heap_after = heap_in_use_bytes();
    std::printf("heap in use with the areas cleared (clear()): %ld bytes\n", heap_cleared);
    const int threads_after = thread_count();
    const int fds_after = fd_count();

    std::printf("presses %ld in %.1f s (%.1f/s); output area held %d lines\n", pressed, run_s,
                pressed / run_s, out_blocks);
    std::printf(
        "requests written %ld, send failures %ld; outcomes shown %ld: received %ld, "
        "timeouts %ld, not open %ld, read errors %ld\n",
        wrote, log.send_failures, log.outcomes(), log.received, log.timeouts, log.not_open,
        log.read_errors);
    std::printf("threads %d -> %d (at most %d during the run); descriptors %d -> %d\n",
                threads_before, threads_after, max_threads, fds_before, fds_after);
    std::printf(
        "RSS %ld -> %ld kB; heap in use %ld -> %ld bytes with the areas' text, %ld bytes "
        "with the areas emptied again\n",
        rss_before, rss_after, heap_before, heap_with_areas, heap_after);
    std::printf("CPU %.0f ms over the run (%.1f%% of one core)\n", cpu_after - cpu_before,
                (cpu_after - cpu_before) / (run_s * 10));
    figure("soak.requests", static_cast<double>(wrote), "");
    figure("soak.outcomes", static_cast<double>(log.outcomes()), "");
    figure("soak.lost", static_cast<double>(lost), "");
    figure("soak.heap_growth_without_areas", static_cast<double>(heap_after - heap_before),
           "bytes");
    figure("soak.areas_heap", static_cast<double>(heap_with_areas - heap_after), "bytes");
    check(pressed == count, "all " + std::to_string(count) + " presses made");
    check(settled && lost == 0, "no outcome lost (" + std::to_string(lost) + ")");
    check(log.outcomes() <= wrote, "no outcome without a request");
    check(log.malformed == 0,
          "log file well formed (" + std::to_string(log.malformed) + " malformed lines)");
    check(threads_after == threads_before, "threads back to " + std::to_string(threads_before));
    check(fds_after == fds_before, "descriptors back to " + std::to_string(fds_before));
    const long limit = opt.number("heap-limit", 1 << 20);
    check(heap_after - heap_before <= limit,
          "heap growth apart from the text areas at most " + std::to_string(limit) + " bytes");
    return failures() == 0 ? 0 : 1;
}

// meter-sim killed while connected: a reader task in flight at that moment, then presses
// with the device gone, then the device back on the same path and a new connection.
int mode_device_gone(const Options& opt) {
    const long presses = opt.number("presses", 5);
    WorkDir dir;
    const std::string link = (dir.path() / "ttyMETER").string();
    auto sim = std::make_unique<MeterSim>(std::vector<std::string>{"--link", link});
    Session s;
    if (!check(s.connect_to(link), "connected to " + link)) return 1;
    QPlainTextEdit* out = s.app().output_area();

    // Event-loop stalls for the whole run.
    // Paused while the harness itself starts or kills meter-sim (fork, waitpid).
    double worst_stall = 0;
    Clock::time_point last_tick{};
    auto harness_action = [&last_tick](const std::function<void()>& action) {
        action();
        last_tick = Clock::time_point{};
    };
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        if (last_tick != Clock::time_point{})
            worst_stall = std::max(worst_stall, ms_between(last_tick, now) - 1.0);
        last_tick = now;
    });
    ticker.start(1);

    for (int i = 0; i < 3; ++i) {
        s.press(100);
        run_for(std::chrono::milliseconds(200));
    }
    check(count_log(s.log_text()).received == 3, "three replies while the device is there");

    // A reader task in flight when the device goes.
    std::size_t mark = lines_of(out).size();
    s.press(100);
    run_for(std::chrono::milliseconds(30));
    harness_action([&] { sim->kill_hard(); });
    run_for(std::chrono::milliseconds(300));
    auto in_flight = lines_from(out, mark);
    std::printf("press 30 ms before the kill:\n%s", joined(in_flight).c_str());

    // Presses with the device gone: header pair, then the failure report.
    const int threads_idle = thread_count();
    double idle_cpu = 0, idle_ms = 0;
    std::vector<long> report_lines;
    for (long i = 0; i < presses; ++i) {
        mark = lines_of(out).size();
        const auto t = Clock::now();
        s.press(100);
        const double handler = ms_since(t);
        run_for(std::chrono::milliseconds(300));
        auto lines = lines_from(out, mark);
        long report = 0;
        for (const auto& l : lines)
            if (!l.empty() && l.rfind("--- Отправка запроса", 0) != 0) ++report;
        report_lines.push_back(report);
        if (i == 0)
            std::printf("press with the device gone (handler %.2f ms):\n%s", handler,
                        joined(lines).c_str());
        const double c0 = cpu_ms();
        const auto g = Clock::now();
        run_for(std::chrono::milliseconds(700));  // between presses
        idle_cpu += cpu_ms() - c0;
        idle_ms += ms_since(g);
    }
    bool one_or_two = true;
    for (long n : report_lines) one_or_two = one_or_two && n >= 1 && n <= 2;
    check(one_or_two, "each press with the device gone reported its failure in one or two lines");
    // The harness's own 1 ms timer runs throughout; it is most of what CPU there is.
    const double cpu_pct = 100.0 * idle_cpu / idle_ms;
    std::printf(
        "between presses: %.1f ms CPU over %.0f ms (%.2f%%, the 1 ms stall timer "
        "included); threads %d -> %d\n",
        idle_cpu, idle_ms, cpu_pct, threads_idle, thread_count());
    figure("device_gone.cpu_between_presses", cpu_pct, "%");
    check(cpu_pct < 5.0, "CPU idle between presses");
    check(thread_count() == threads_idle, "no thread left behind");

    // The device back on the same path: disconnect, connect, a reply again.
    harness_action([&] {
        sim = std::make_unique<MeterSim>(std::vector<std::string>{"--link", link});
    });
    s.press_connect();
    check(!s.app().connected(), "disconnected");
    check(s.connect_to(link), "connected again to " + link);
    mark = lines_of(out).size();
    s.press(100);
    run_for(std::chrono::milliseconds(300));
    auto again = lines_from(out, mark);
    std::printf("press after connecting again:\n%s", joined(again).c_str());
    bool decoded = false;
    for (const auto& l : again) decoded = decoded || l.rfind("    Направление:", 0) == 0;
    check(decoded, "the reply is decoded after connecting again");

    figure("device_gone.stall_max", worst_stall, "ms");
    // Sanitizer builds run several times slower; there the run is about reports, not time.
    if (std::string_view(QVT_BENCH_BUILD).find("san") == std::string_view::npos)
        check(worst_stall <= 100,
              "the window never froze (longest stall " + std::to_string(worst_stall) + " ms)");
    return failures() == 0 ? 0 : 1;
}

// The "logs" directory removed while the program runs, then made again.
int mode_log_removed(const Options&) {
    WorkDir dir;
    MeterSim sim({});
    Session s;
    if (!check(s.connect_to(sim.path()), "connected")) return 1;
    for (int i = 0; i < 3; ++i) {
        s.press(100);
        run_for(std::chrono::milliseconds(200));
    }
    const fs::path path = s.app().log_file_path();
    const std::string before = s.log_text();
    // Held open so the entries written so far can be read after the directory is gone.
    const int held = ::open(path.c_str(), O_RDONLY);
    check(count_log(before).received == 3 && count_log(before).malformed == 0,
          "three requests logged before");

    CerrCapture err;
    fs::remove_all("logs");
    QPlainTextEdit* out = s.app().output_area();
    std::size_t mark = lines_of(out).size();
    for (int i = 0; i < 3; ++i) {
        s.press(100);
        run_for(std::chrono::milliseconds(200));
    }
    const auto shown = lines_from(out, mark);
    std::printf("output area, three presses without the directory:\n%s", joined(shown).c_str());
    std::printf("error output:\n%s", err.text().c_str());
    check(
        !shown.empty() && shown.back().find("Не удалось записать в лог-файл") != std::string::npos,
        "the failure is shown in the output area");
    check(!err.text().empty(), "the failure is described on the error output");
    check(!fs::exists("logs"), "nothing recreated the directory by itself");

    std::string kept;
    {
        char buffer[4096];
        ssize_t n;
        while ((n = ::pread(held, buffer, sizeof buffer, static_cast<off_t>(kept.size()))) > 0)
            kept.append(buffer, static_cast<std::size_t>(n));
        ::close(held);
    }
    check(kept == before, "the entries written before are intact (read through a held descriptor)");

    // The operator makes the directory again: the next entry creates the file anew.
    fs::create_directory("logs");
    mark = lines_of(out).size();
    s.press(100);
    run_for(std::chrono::milliseconds(300));
    const std::string anew = read_file(path);
    const LogCounts c = count_log(anew, 0);
    std::printf("log file made anew by the next entries:\n%s", anew.c_str());
    check(c.requests == 1 && c.received == 1 && c.malformed == 0,
          "the next press is logged whole in a file created anew");
    return failures() == 0 ? 0 : 1;
}

// The log on a file system that fills up (a 64 KiB tmpfs over "logs"), then gets room again.
// Without the right to mount, /dev/full stands in (--dev-full forces it).
int mode_log_full(const Options& opt) {
    WorkDir dir;
    fs::create_directory("logs");
    const fs::path logs = fs::absolute("logs");
    bool mounted = false;
    if (!opt.flag("dev-full")) {
        mounted = ::mount("tmpfs", logs.c_str(), "tmpfs", 0, "size=64k") == 0;
        if (!mounted)
            std::printf("mount of a tmpfs refused (%s): /dev/full stands in\n",
                        qvt::errno_text(errno).c_str());
    }
    int rc = 0;
    {
        MeterSim sim({});
        Session s;
        if (!check(s.connect_to(sim.path()), "connected")) return 1;
        for (int i = 0; i < 3; ++i) {
            s.press(100);
            run_for(std::chrono::milliseconds(200));
        }
        const fs::path path = s.app().log_file_path();
        const fs::path filler = logs / "filler";
        if (mounted) {
            // Everything the file system has left goes to a filler file.
            const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
            char block[512] = {};
            while (::write(fd, block, sizeof block) > 0) {
            }
            ::close(fd);
            std::printf("file system full: log %ju bytes, filler %ju bytes\n",
                        static_cast<std::uintmax_t>(fs::file_size(path)),
                        static_cast<std::uintmax_t>(fs::file_size(filler)));
        }
        const std::string before = s.log_text();
        std::string saved;
        if (!mounted) {
            saved = before;
            fs::remove(path);
            fs::create_symlink("/dev/full", path);
        }

        CerrCapture err;
        QPlainTextEdit* out = s.app().output_area();
        std::size_t mark = lines_of(out).size();
        long full_presses = 0;
        for (int i = 0; i < 20; ++i) {
            s.press(static_cast<std::uint8_t>(i % 2 ? 101 : 100));
            run_for(std::chrono::milliseconds(200));
            ++full_presses;
        }
        const auto shown = lines_from(out, mark);
        std::printf(
            "last lines of the output area with the file system full:\n%s",
            joined({shown.end() - std::min<long>(6, static_cast<long>(shown.size())), shown.end()})
                .c_str());
        const std::string errors = err.text();
        std::printf("error output (first line of %zu bytes): %s\n", errors.size(),
                    errors.substr(0, errors.find('\n')).c_str());
        bool reported = false;
        for (const auto& l : shown)
            reported = reported || l.find("Не удалось записать") != std::string::npos;
        check(reported, "the failure is shown in the output area");
        check(s.root()->isVisible(), "the program runs on");

        std::string during = mounted ? s.log_text() : saved;
        check(during.compare(0, before.size(), before) == 0,
              "every entry written before the file system filled is unchanged");
        const LogCounts while_full = count_log(during);
        std::printf("log while full: %zu bytes (%zu more than before), %ld malformed lines\n",
                    during.size(), during.size() - before.size(), while_full.malformed);

        // Room again: later entries must follow whole entries, each on its own line.
        if (mounted)
            fs::remove(filler);
        else {
            fs::remove(path);
            std::ofstream(path, std::ios::binary) << saved;
        }
        for (int i = 0; i < 2; ++i) {
            s.press(100);
            run_for(std::chrono::milliseconds(200));
        }
        const std::string after = s.log_text();
        const LogCounts c = count_log(after);
        std::printf("log after room came back: %zu bytes, %ld malformed lines\n", after.size(),
                    c.malformed);
        if (c.malformed != 0) {
            // What follows the entries written before the file system filled.
            std::printf("the log after the last entry written before, byte for byte:\n");
            std::istringstream in(after.substr(before.size()));
            for (std::string line; std::getline(in, line);)
                std::printf("      | %s%s\n", line.c_str(), in.eof() ? "   <- no line break" : "");
        }
        check(c.malformed == 0, "no torn entry: every line of the log is a whole entry");
        check(after.compare(0, before.size(), before) == 0, "the earlier entries are still intact");
        rc = failures() == 0 ? 0 : 1;
        s.close();
    }
    if (mounted) ::umount2(logs.c_str(), MNT_DETACH);
    return rc;
}

// 20 presses in quick succession, then the application object and its window go away (as at
// the end of main) while all 20 reader tasks still sleep; main returns right after.
int mode_close_in_flight(const Options& opt) {
    const long presses = opt.number("presses", 20);
    WorkDir dir;
    MeterSim sim({});
    auto s = std::make_unique<Session>();
    if (!check(s->connect_to(sim.path()), "connected")) return 1;
    run_for(std::chrono::milliseconds(200));
    const auto first = Clock::now();
    for (long i = 0; i < presses; ++i) s->press(100);
    const double pressing = ms_since(first);
    const LogCounts c = count_log(s->log_text());
    const long in_flight = c.requests - c.outcomes();
    const auto t = Clock::now();
    s.reset();
    const double close_ms = ms_since(t);
    std::printf(
        "%ld presses in %.1f ms; %ld reader tasks in flight when the window went; "
        "application object and window gone in %.3f ms\n",
        presses, pressing, in_flight, close_ms);
    figure("close.in_flight", static_cast<double>(in_flight), "");
    figure("close.teardown", close_ms, "ms");
    // Sanitizer builds on a loaded machine may take longer than a reply window for the
    // presses themselves: the count is the figure, the check only that the case happened.
    check(in_flight >= 1, "reader tasks still in flight at the close");
    return failures() == 0 ? 0 : 1;
}

}  // namespace qvt::bench

namespace qvt::bench {

// Whether the text areas keep an undo history of the lines the program appends: its size
// after some messages, and what Ctrl+Z in the output area does to them.
int mode_undo_check(const Options&) {
    WorkDir dir;
    Session s;
    QPlainTextEdit* out = s.app().output_area();
    for (int i = 0; i < 5; ++i) s.app().log_message("Строка " + std::to_string(i));
    const auto before = lines_of(out);
    std::printf("undo steps after %zu lines: %d; undo enabled: %s\n", before.size(),
                out->document()->availableUndoSteps(),
                out->document()->isUndoRedoEnabled() ? "yes" : "no");
    out->setFocus();
    for (int i = 0; i < 3; ++i) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Z, Qt::ControlModifier);
        QCoreApplication::sendEvent(out, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Z, Qt::ControlModifier);
        QCoreApplication::sendEvent(out, &release);
    }
    const auto after = lines_of(out);
    std::printf("after Ctrl+Z three times in the output area: %zu lines, last: \"%s\"\n",
                after.size(), after.empty() ? "" : after.back().c_str());
    figure("undo.lines_removed_by_ctrl_z", static_cast<double>(before.size() - after.size()), "");
    check(after == before, "Ctrl+Z leaves the program's lines in the output area");
    return failures() == 0 ? 0 : 1;
}

}  // namespace qvt::bench
