/*
 * Runs a throwaway database cluster as child processes. The constructor makes a private folder,
 * waits for initdb to fill it, then starts the server and polls it, trying further ports if
 * needed. The process id is the shared state: positive while a child is held, -1 once it has been
 * reaped, and stopping, starting and cleanup all branch on it. Port, data folder and log outlive a
 * stop, so a later start serves the same databases at the same URIs. The SQL helpers open a
 * connection per call and need a server that accepts them.
 */
#include "temporary_postgres.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qvt::testing {

namespace {

using namespace std::chrono_literals;

std::string binary(const char* name) {
    return std::string(TemporaryPostgres::kBinaries) + "/" + name;
}

std::string system_error_text(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// A port that was free a moment ago on 127.0.0.1 (the system's pick for port 0).
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(system_error_text("a socket cannot be made"));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel to choose; getsockname then writes the chosen port back into the same
    // structure, in network byte order.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error(system_error_text("no free port on 127.0.0.1"));
    return ntohs(address.sin_port);
}

// The ids count only when drop is true; otherwise the child keeps the user it was forked with.
struct Credentials {
    bool drop = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Starts `argv` (no shell) with its output appended to `log`, in `folder`, as the given user,
// dying with this process. Everything the child needs is prepared before the fork.
pid_t spawn(const std::vector<std::string>& args, const std::string& log, const std::string& folder,
            const Credentials& credentials) {
    // These pointers borrow the strings in args, which must stay unchanged until execv. The null
    // at the end is how execv finds the end of the list.
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // Opened before the fork, under the caller's own user, so the child inherits a writable log
    // whatever user it changes to. dup2 clears close-on-exec on the copies, so only descriptors 1
    // and 2 carry the log into the new program.
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log_fd < 0) throw std::runtime_error(system_error_text("cannot open " + log));
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(log_fd);
        if (null_fd >= 0) ::close(null_fd);
        throw std::runtime_error(system_error_text("fork failed"));
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::setpgid(0, 0);  // a terminal's Ctrl-C is for the test program, which stops it
        if (null_fd >= 0) ::dup2(null_fd, 0);
        ::dup2(log_fd, 1);
        ::dup2(log_fd, 2);
        ::close_range(3, ~0U, 0);
        auto die = [](const char* what) {
            if (::write(2, what, std::strlen(what)) < 0) ::_exit(127);
            ::_exit(127);
        };
        if (credentials.drop) {
            // The order matters: once setuid has given up root, the process may no longer change
            // its groups.
            if (::setgroups(1, &credentials.gid) != 0 || ::setgid(credentials.gid) != 0 ||
                ::setuid(credentials.uid) != 0)
                die("cannot change to the postgres user\n");
        }
        // After the change of credentials, which clears it: the server dies with its parent.
        if (::prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0) die("PR_SET_PDEATHSIG failed\n");
        // If the parent ended between the fork and the prctl, its death signal will never come, so
        // a changed parent id ends the child here.
        if (::getppid() != parent) ::_exit(126);
        if (::chdir(folder.c_str()) != 0) die("cannot enter the temporary folder\n");
        ::execv(argv[0], argv.data());
        // Reached only when execv fails. The parent sees this as exit status 127, not as an error
        // from spawn.
        die("exec failed\n");
    }
    ::close(log_fd);
    if (null_fd >= 0) ::close(null_fd);
    return pid;
}

// Waits for the child up to `limit`; its exit status, or nullopt when it is still running.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        // Another waitpid error, such as no such child, gives -1: a value rather than nullopt, so
        // end_process takes the child as gone and the constructor takes initdb as failed.
        if (done < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(20ms);
    }
}

// Ends the child with `signal`, then harder ones if it does not go.
void end_process(pid_t pid, int signal) {
    for (const int sig : {signal, SIGQUIT, SIGKILL}) {
        ::kill(pid, sig);
        // This tests whether there is a status, not what it is: an exit status of 0 also ends the
        // loop. Waiting also reaps the child, so no zombie is left.
        if (wait_for(pid, sig == SIGKILL ? 10s : 30s)) return;
    }
}

// Changes only the path given and does not descend. That is enough for the constructor, which
// calls it while the folder is still empty.
void chown_tree(const std::filesystem::path& path, uid_t uid, gid_t gid) {
    if (::chown(path.c_str(), uid, gid) != 0)
        throw std::runtime_error(system_error_text("cannot give " + path.string() + " away"));
}

struct Connection {
    PGconn* conn;
    explicit Connection(const std::string& uri) : conn(PQconnectdb(uri.c_str())) {
        if (PQstatus(conn) != CONNECTION_OK) {
            // The message belongs to the connection, so it is copied before PQfinish frees it. The
            // destructor does not run when a constructor throws, hence the explicit PQfinish.
            const std::string reason = PQerrorMessage(conn);
            PQfinish(conn);
            throw std::runtime_error("cannot connect to " + uri + ": " + reason);
        }
    }
    ~Connection() { PQfinish(conn); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
};

}  // namespace

std::optional<std::string> TemporaryPostgres::unavailable_reason() {
    for (const char* name : {"initdb", "postgres"})
        if (::access(binary(name).c_str(), X_OK) != 0)
            return std::string("PostgreSQL 15 server binaries not found in ") + kBinaries +
                   ": scripts/deps.sh installs postgresql-15";
    if (::geteuid() == 0 && !::getpwnam("postgres"))
        return std::string(
            "running as root, the server needs the postgres system user, which "
            "is missing: scripts/deps.sh installs postgresql-15, which makes it");
    return std::nullopt;
}

TemporaryPostgres::TemporaryPostgres() {
    if (const auto reason = unavailable_reason()) throw std::runtime_error(*reason);
    if (::geteuid() == 0) {
        // Not null here: unavailable_reason has just looked up the same user.
        const passwd* user = ::getpwnam("postgres");
        drop_ = true;
        uid_ = user->pw_uid;
        gid_ = user->pw_gid;
    }
    // Under /tmp, whatever TMPDIR says: the server's user must reach it, and a work tree may
    // be inside a folder only its owner enters.
    std::string pattern = "/tmp/qvt-pg-XXXXXX";
    // mkdtemp replaces the X's in place and makes the folder with mode 0700, so as root it must
    // change owner before initdb can work in it.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error(system_error_text("cannot make a temporary folder"));
    folder_ = pattern;
    data_ = folder_ + "/data";
    log_ = folder_ + "/server.log";
    try {
        if (drop_) chown_tree(folder_, uid_, gid_);
        const Credentials credentials{drop_, uid_, gid_};
        const pid_t initdb = spawn({binary("initdb"), "-D", data_, "-U", "postgres", "-A", "trust",
                                    "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"},
                                   log_, folder_, credentials);
        const auto status = wait_for(initdb, 120s);
        if (!status) {
            end_process(initdb, SIGKILL);
            throw std::runtime_error("initdb took longer than two minutes");
        }
        if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
            throw std::runtime_error("initdb failed");
        // The port was free a moment ago; another program may take it first: another one.
        for (int attempt = 0;; ++attempt) {
            start_on(free_port());
            if (wait_until_accepting()) break;
            if (pid_ > 0) end_process(pid_, SIGQUIT);
            pid_ = -1;
            // Attempts count from 0, so the fifth failure, at attempt 4, gives up.
            if (attempt == 4)
                throw std::runtime_error("the server did not start on any of five ports");
        }
    } catch (const std::runtime_error& e) {
        // The message is built first because log_tail reads a file in the folder removed below.
        // This cleanup is needed here since a throwing constructor never reaches the destructor.
        const std::string message = std::string("a temporary PostgreSQL server: ") + e.what() +
                                    "; its log ends:\n" + log_tail();
        if (pid_ > 0) end_process(pid_, SIGQUIT);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        throw std::runtime_error(message);
    }
}

TemporaryPostgres::~TemporaryPostgres() {
    if (pid_ > 0) end_process(pid_, SIGQUIT);
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string TemporaryPostgres::uri(const std::string& database) const {
    return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" + database;
}

// Overwrites the process id, so an earlier server must already be ended. It returns before the
// server is ready; callers follow it with wait_until_accepting. The socket goes into the temporary
// folder, which the server's user can write to.
void TemporaryPostgres::start_on(int port) {
    port_ = port;
    pid_ = spawn({binary("postgres"), "-D", data_, "-p", std::to_string(port), "-c",
                  "listen_addresses=127.0.0.1", "-c", "unix_socket_directories=" + folder_, "-c",
                  "fsync=off", "-c", "max_connections=60"},
                 log_, folder_, Credentials{drop_, uid_, gid_});
}

bool TemporaryPostgres::wait_until_accepting() {
    // The two-second connection limit keeps one ping from holding up the loop, which must also
    // notice a server that has ended.
    const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port_) +
                                 " user=postgres dbname=postgres connect_timeout=2";
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // waitpid has reaped the child, so its id may be reused; clearing it stops callers
            // from signalling a stranger.
            pid_ = -1;
            return false;  // it ended: the port was taken, or it cannot start
        }
        if (PQping(conninfo.c_str()) == PQPING_OK) return true;
        std::this_thread::sleep_for(50ms);
    }
    // On a timeout the process id stays set, and the caller has to end the process.
    return false;
}

void TemporaryPostgres::stop() {
    // Besides making a second stop harmless, this keeps -1 from reaching kill, where it would mean
    // every process this user may signal.
    if (pid_ <= 0) return;
    end_process(pid_, SIGINT);
    pid_ = -1;
}

void TemporaryPostgres::start() {
    if (pid_ > 0) return;
    // Only the old port is tried, since URIs already handed out contain it. A failure leaves the
    // folder in place for the destructor.
    start_on(port_);
    if (!wait_until_accepting()) {
        if (pid_ > 0) end_process(pid_, SIGQUIT);
        pid_ = -1;
        throw std::runtime_error("the temporary PostgreSQL server did not start again on port " +
                                 std::to_string(port_) + "; its log ends:\n" + log_tail());
    }
}

std::string TemporaryPostgres::create_database() {
    const std::string name =
        "qvt_" + std::to_string(::getpid()) + "_" + std::to_string(++databases_made_);
    execute(uri(), "CREATE DATABASE " + name);
    return uri(name);
}

void TemporaryPostgres::execute(const std::string& uri, const std::string& sql) {
    Connection connection(uri);
    PGresult* result = PQexec(connection.conn, sql.c_str());
    const auto status = PQresultStatus(result);
    // Copied because the text belongs to the result and goes with PQclear.
    const std::string reason = PQresultErrorMessage(result);
    PQclear(result);
    // Queries that return rows are accepted too, and their rows dropped.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw std::runtime_error(sql + ": " + reason);
}

std::string TemporaryPostgres::value(const std::string& uri, const std::string& sql) {
    Connection connection(uri);
    PGresult* result = PQexec(connection.conn, sql.c_str());
    std::string text;
    const auto status = PQresultStatus(result);
    const std::string reason = PQresultErrorMessage(result);
    if (status == PGRES_TUPLES_OK && PQntuples(result) > 0 && !PQgetisnull(result, 0, 0))
        text = PQgetvalue(result, 0, 0);
    PQclear(result);
    // A statement that returns no row set, such as a plain INSERT, also throws here, though it has
    // already run.
    if (status != PGRES_TUPLES_OK) throw std::runtime_error(sql + ": " + reason);
    return text;
}

std::string TemporaryPostgres::log_tail() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::ostringstream tail;
    // With 25 lines it starts at index 5; with 20 or fewer at 0, which also avoids wrapping the
    // unsigned subtraction. A log that cannot be opened gives an empty text.
    for (std::size_t i = lines.size() > 20 ? lines.size() - 20 : 0; i < lines.size(); ++i)
        tail << lines[i] << '\n';
    return tail.str();
}

}  // namespace qvt::testing
