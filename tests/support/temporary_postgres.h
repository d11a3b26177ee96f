// A PostgreSQL server of the test's own: Debian's PostgreSQL 15 binaries, a cluster made in a
// fresh folder under /tmp, listening on 127.0.0.1 on a free port with trust authentication,
// stopped and removed when the object goes, whatever happens (it also dies with the process
// that started it). Running as root, the server runs as the `postgres` system user, since
// initdb refuses root. POSIX only.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace qvt::testing {

class TemporaryPostgres {
  public:
    // Where the binaries are looked for.
    static constexpr const char* kBinaries = "/usr/lib/postgresql/15/bin";
    // Why a server cannot be made here (the binaries are missing) and what enables it, or
    // nullopt when it can.
    static std::optional<std::string> unavailable_reason();

    // Makes the cluster and starts the server; throws std::runtime_error with the reason (and
    // the end of the server's log) when it cannot.
    TemporaryPostgres();
    // Stops the server (immediate shutdown) and removes its folder.
    ~TemporaryPostgres();
    TemporaryPostgres(const TemporaryPostgres&) = delete;
    TemporaryPostgres& operator=(const TemporaryPostgres&) = delete;

    // postgresql://postgres@127.0.0.1:PORT/DATABASE
    std::string uri(const std::string& database = "postgres") const;
    int port() const { return port_; }
    bool running() const { return pid_ > 0; }

    // Stops the server (fast shutdown: its connections are ended) and waits until it is gone.
    void stop();
    // Starts it again on the same port and data, and waits until it accepts connections.
    void start();

    // A new database of a fresh name (CREATE DATABASE through libpq): its URI.
    std::string create_database();
    // Runs SQL (statements without parameters, made by the test) on a database.
    static void execute(const std::string& uri, const std::string& sql);
    // The first column of the first row as text ("" for none or NULL).
    static std::string value(const std::string& uri, const std::string& sql);

  private:
    void start_on(int port);
    bool wait_until_accepting();
    std::string log_tail() const;

    std::string folder_;  // the temporary folder: data/, the socket, server.log
    std::string data_;
    std::string log_;
    int port_ = 0;
    pid_t pid_ = -1;
    int databases_made_ = 0;
    // The credentials the server runs with when this process is root.
    bool drop_ = false;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace qvt::testing
