// An X client for the figures that need a real display (run it under Xvfb):
//
//   x_watch launch [--quiet-ms Q] [--rss-after-ms R] -- PROGRAM [ARG]...
//     Starts PROGRAM and watches the root window: when a top-level window of it is mapped,
//     and every drawing into it, through the DAMAGE extension (the X server reports each
//     rectangle a client draws, at the moment it lands). The window counts as complete at the
//     last drawing of the first burst, the one followed by Q ms of quiet. R ms after that the
//     program's resident memory is read, then the program is ended (SIGTERM). Prints, in ms
//     from the spawn: map, first_draw, complete; and rss_kb, draws.
//
//   x_watch close [--pid PID] WINDOW
//     Asks WINDOW to close as a window manager does (WM_PROTOCOLS / WM_DELETE_WINDOW). With
//     --pid, waits for that process to end and prints close_to_exit_ms.
//
//   x_watch ping [--count N] [--every-ms E] WINDOW
//     Sends WINDOW a window manager's ping (WM_PROTOCOLS / _NET_WM_PING) N times, E ms apart,
//     and times each answer: the program's event loop takes the ping among its input events
//     and sends it back to the root window, so the time is how long an input event waits
//     before the window's thread gets to it (its drawing is not in it). Prints ping_ms=...
//     for each, and lost= for those not answered within 2 s.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace {

double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

long rss_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "x_watch: %s\n", what);
    std::exit(2);
}

xcb_connection_t* connect_display() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) die("cannot open the display");
    return c;
}

int launch(int argc, char** argv) {
    double quiet_ms = 300, rss_after_ms = 1000, give_up_ms = 30000;
    int i = 0;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--quiet-ms" && i + 1 < argc)
            quiet_ms = std::atof(argv[++i]);
        else if (a == "--rss-after-ms" && i + 1 < argc)
            rss_after_ms = std::atof(argv[++i]);
        else
            die("usage: x_watch launch [--quiet-ms Q] [--rss-after-ms R] -- PROGRAM [ARG]...");
    }
    if (i >= argc) die("no program given");

    xcb_connection_t* c = connect_display();
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_damage_id);
    if (ext == nullptr || !ext->present) die("the display has no DAMAGE extension");
    xcb_damage_query_version_reply_t* version = xcb_damage_query_version_reply(
        c, xcb_damage_query_version(c, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION),
        nullptr);
    if (version == nullptr) die("DAMAGE QueryVersion failed");
    std::free(version);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(c, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);

    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    const double t0 = now_ms();
    pid_t pid = 0;
    // The program's own output would mix with the figures: it goes to /dev/null.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawnp(&pid, argv[i], &actions, nullptr, argv + i, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) die("cannot start the program");

    double map_at = -1, first_draw = -1, last_draw = -1;
    long draws = 0;
    std::map<xcb_window_t, bool> mapped;
    bool done = false;
    const int fd = xcb_get_file_descriptor(c);
    while (!done) {
        while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
            const double t = now_ms() - t0;
            const uint8_t type = ev->response_type & 0x7f;
            if (std::getenv("X_WATCH_DEBUG") != nullptr)
                std::fprintf(stderr, "%.1f event %u\n", t,
                             static_cast<unsigned>(ev->response_type));
            if (type == XCB_CREATE_NOTIFY) {
                auto* e = reinterpret_cast<xcb_create_notify_event_t*>(ev);
                if (std::getenv("X_WATCH_DEBUG") != nullptr)
                    std::fprintf(stderr, "create 0x%x parent 0x%x\n", e->window, e->parent);
                if (e->parent == screen->root) {
                    xcb_damage_damage_t d = xcb_generate_id(c);
                    xcb_damage_create(c, d, e->window, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
                    xcb_flush(c);
                }
            } else if (type == XCB_MAP_NOTIFY) {
                auto* e = reinterpret_cast<xcb_map_notify_event_t*>(ev);
                if (std::getenv("X_WATCH_DEBUG") != nullptr)
                    std::fprintf(stderr, "map 0x%x\n", e->window);
                if (!e->override_redirect) {
                    mapped[e->window] = true;
                    if (map_at < 0) map_at = t;
                }
            } else if (type == ext->first_event + XCB_DAMAGE_NOTIFY) {
                auto* e = reinterpret_cast<xcb_damage_notify_event_t*>(ev);
                if (mapped.count(e->drawable) != 0) {
                    if (first_draw < 0) first_draw = t;
                    last_draw = t;
                    ++draws;
                }
            }
            std::free(ev);
        }
        if (xcb_connection_has_error(c)) die("lost the display");
        const double t = now_ms() - t0;
        if (last_draw >= 0 && t - last_draw >= quiet_ms) break;
        if (t > give_up_ms) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            die("no complete window in time");
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            die("the program ended before its window was drawn");
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 5);
    }

    const double wait_until = t0 + last_draw + rss_after_ms;
    while (now_ms() < wait_until) usleep(1000);
    const long rss = rss_kb(pid);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::printf("map=%.1f first_draw=%.1f complete=%.1f rss_kb=%ld draws=%ld spawned=%ld.%09ld\n",
                map_at, first_draw, last_draw, rss, draws, static_cast<long>(wall.tv_sec),
                wall.tv_nsec);
    xcb_disconnect(c);
    return 0;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    if (r == nullptr) die("intern_atom failed");
    const xcb_atom_t a = r->atom;
    std::free(r);
    return a;
}

int close_window(int argc, char** argv) {
    long pid = -1;
    const char* window_text = nullptr;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--pid") == 0 && i + 1 < argc)
            pid = std::atol(argv[++i]);
        else
            window_text = argv[i];
    }
    if (window_text == nullptr) die("usage: x_watch close [--pid PID] WINDOW");
    const auto window = static_cast<xcb_window_t>(std::strtoul(window_text, nullptr, 0));

    int pidfd = -1;
    if (pid > 0) {
        pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
        if (pidfd < 0) die("pidfd_open failed");
    }
    xcb_connection_t* c = connect_display();
    xcb_client_message_event_t msg{};
    msg.response_type = XCB_CLIENT_MESSAGE;
    msg.format = 32;
    msg.window = window;
    msg.type = atom(c, "WM_PROTOCOLS");
    msg.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
    msg.data.data32[1] = XCB_CURRENT_TIME;
    const double sent = now_ms();
    xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&msg));
    xcb_flush(c);
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        if (poll(&p, 1, 30000) != 1) die("the program did not end within 30 s");
        std::printf("close_to_exit_ms=%.1f\n", now_ms() - sent);
    }
    xcb_disconnect(c);
    return 0;
}

int ping(int argc, char** argv) {
    int count = 20;
    double every_ms = 100;
    const char* window_text = nullptr;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--count") == 0 && i + 1 < argc)
            count = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--every-ms") == 0 && i + 1 < argc)
            every_ms = std::atof(argv[++i]);
        else
            window_text = argv[i];
    }
    if (window_text == nullptr) die("usage: x_watch ping [--count N] [--every-ms E] WINDOW");
    const auto window = static_cast<xcb_window_t>(std::strtoul(window_text, nullptr, 0));
    xcb_connection_t* c = connect_display();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // The answer goes to the root window, to the window manager: this client takes its place
    // (the display must have none), so new top-level windows are not mapped meanwhile.
    const std::uint32_t mask =
        XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    const xcb_atom_t protocols = atom(c, "WM_PROTOCOLS");
    const xcb_atom_t net_wm_ping = atom(c, "_NET_WM_PING");
    int lost = 0;
    for (int n = 1; n <= count; ++n) {
        xcb_client_message_event_t msg{};
        msg.response_type = XCB_CLIENT_MESSAGE;
        msg.format = 32;
        msg.window = window;
        msg.type = protocols;
        msg.data.data32[0] = net_wm_ping;
        msg.data.data32[1] = static_cast<std::uint32_t>(n);  // the timestamp names the ping
        msg.data.data32[2] = window;
        const double sent = now_ms();
        xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&msg));
        xcb_flush(c);
        bool answered = false;
        while (!answered && now_ms() - sent < 2000) {
            pollfd p{xcb_get_file_descriptor(c), POLLIN, 10};
            poll(&p, 1, 10);
            while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
                if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                    const auto* m = reinterpret_cast<xcb_client_message_event_t*>(e);
                    if (m->type == protocols && m->data.data32[0] == net_wm_ping &&
                        m->data.data32[1] == static_cast<std::uint32_t>(n) && !answered) {
                        std::printf("ping_ms=%.2f\n", now_ms() - sent);
                        std::fflush(stdout);  // read while the pings go on
                        answered = true;
                    }
                }
                std::free(e);
            }
        }
        if (!answered) ++lost;
        const double wait_until = sent + every_ms;
        while (now_ms() < wait_until) usleep(1000);
    }
    std::printf("lost=%d\n", lost);
    xcb_disconnect(c);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "launch") == 0) return launch(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "close") == 0) return close_window(argc - 2, argv + 2);
    if (argc >= 2 && std::strcmp(argv[1], "ping") == 0) return ping(argc - 2, argv + 2);
    std::fprintf(stderr, "usage: x_watch launch|close|ping ...\n");
    return 2;
}
