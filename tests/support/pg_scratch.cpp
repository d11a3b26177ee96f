// pg-scratch: a temporary PostgreSQL server for shell tests and the bench. Prints one line,
// the server's connection URI, once it accepts connections; then reads lines from standard
// input: "stop" stops the server, "start" starts it again on the same port and data (each
// answered with "stopped" or "started" once done). Ends, stopping the server and removing its
// folder, when standard input ends or on SIGTERM or SIGINT.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "temporary_postgres.h"

namespace {

int signal_pipe[2] = {-1, -1};

void on_signal(int) {
    const char byte = 1;
    if (::write(signal_pipe[1], &byte, 1) < 0) {
    }
}

}  // namespace

int main() {
    using qvt::testing::TemporaryPostgres;
    if (const auto reason = TemporaryPostgres::unavailable_reason()) {
        std::cerr << "pg-scratch: " << *reason << '\n';
        return 2;
    }
    if (::pipe(signal_pipe) != 0) return 1;
    struct sigaction action {};
    action.sa_handler = on_signal;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    try {
        TemporaryPostgres server;
        std::cout << server.uri() << std::endl;
        std::string pending;
        for (;;) {
            pollfd fds[2] = {{0, POLLIN, 0}, {signal_pipe[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (fds[1].revents) break;
            if (!fds[0].revents) continue;
            char buffer[256];
            const ssize_t got = ::read(0, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;  // standard input ended
            pending.append(buffer, static_cast<std::size_t>(got));
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (line == "stop") {
                    server.stop();
                    std::cout << "stopped" << std::endl;
                } else if (line == "start") {
                    server.start();
                    std::cout << "started" << std::endl;
                } else if (!line.empty()) {
                    std::cerr << "pg-scratch: unknown command \"" << line << "\" (stop or start)\n";
                }
            }
        }
    } catch (const std::exception& e) {
        std::cerr << "pg-scratch: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
