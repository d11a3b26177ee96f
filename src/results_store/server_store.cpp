#include "results_store/server_store.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "server_name.h"

#ifdef QVT_WITH_POSTGRESQL
#include <libpq-fe.h>

#include "pg_connection.h"
#include "store_core.h"
#endif

namespace qvt::results {

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

constexpr std::string_view kWhereAPasswordGoes =
    "the name holds a password, which would show on command lines, in settings and logs: keep "
    "it in libpq's password file (~/.pgpass, or %APPDATA%\\postgresql\\pgpass.conf on "
    "Windows), in PGPASSWORD, or in the service file (pg_service.conf) and name the service";

#ifndef QVT_WITH_POSTGRESQL
// Without libpq: a URI's user information and parameters read by hand, enough to refuse a
// password and to name the server.
struct UriParts {
    bool has_password = false;
    std::string host;
    std::string database;
};
UriParts read_uri(std::string_view uri) {
    UriParts parts;
    const auto scheme = uri.find("://");
    if (scheme == std::string_view::npos) {
        // key=value words, separated by blanks
        for (std::size_t start = 0; start < uri.size();) {
            const auto end = std::min(uri.find(' ', start), uri.size());
            const std::string_view word = uri.substr(start, end - start);
            if (starts_with(word, "password=")) parts.has_password = true;
            if (starts_with(word, "host=")) parts.host = std::string(word.substr(5));
            if (starts_with(word, "dbname=")) parts.database = std::string(word.substr(7));
            start = end + 1;
        }
        return parts;
    }
    std::string_view rest = uri.substr(scheme + 3);
    const auto query_at = rest.find('?');
    const std::string_view query =
        query_at == std::string_view::npos ? std::string_view() : rest.substr(query_at + 1);
    rest = rest.substr(0, query_at);
    const auto path_at = rest.find('/');
    std::string_view authority = rest.substr(0, path_at);
    if (path_at != std::string_view::npos) parts.database = std::string(rest.substr(path_at + 1));
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        if (authority.substr(0, at).find(':') != std::string_view::npos) parts.has_password = true;
        authority = authority.substr(at + 1);
    }
    if (!authority.empty() && authority.front() != '[')
        authority = authority.substr(0, authority.find(':'));  // without its port
    parts.host = std::string(authority);
    for (std::size_t start = 0; start <= query.size();) {
        const auto end = std::min(query.find('&', start), query.size());
        if (starts_with(query.substr(start, end - start), "password=")) parts.has_password = true;
        start = end + 1;
    }
    return parts;
}
#endif

}  // namespace

bool names_server(std::string_view name) {
    return starts_with(name, "postgresql://") || starts_with(name, "postgres://") ||
           starts_with(name, "service=");
}

#ifdef QVT_WITH_POSTGRESQL

bool server_support_built() {
    return true;
}

void refuse_password_in(const std::string& server) {
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(server.c_str(), &error);
    // libpq's reason may quote the name, password and all: it is not repeated.
    if (error) PQfreemem(error);
    if (!options)
        throw StoreError(
            "results server: its name cannot be read as a libpq connection URI "
            "(postgresql://USER@HOST:PORT/DATABASE?PARAMETER=VALUE) or a service "
            "(service=NAME)");
    std::string host;
    std::string database;
    bool password = false;
    for (auto* o = options; o->keyword; ++o) {
        if (!o->val || !*o->val) continue;
        const std::string_view keyword = o->keyword;
        if (keyword == "password") password = true;
        if (keyword == "host" || (keyword == "hostaddr" && host.empty())) host = o->val;
        if (keyword == "dbname") database = o->val;
    }
    PQconninfoFree(options);
    if (password)
        throw StoreError(server_label(host, database) + ": " + std::string(kWhereAPasswordGoes));
}

namespace {

// Any number that is this program's: two stands making the tables at once take turns.
constexpr long long kSchemaLockKey = 0x5176745f73746f72;  // "Qvt_stor"

class ServerResultsStore final : public ResultsStore {
  public:
    ServerResultsStore(const std::string& server, std::stop_token stop)
        : connection_(server, std::move(stop)), core_(connection_, {false, true}) {
        // Made or migrated by one stand at a time, in one transaction; runs left open are
        // other stands' and stay open.
        sql::WriteTransaction transaction(connection_);
        connection_.query("SELECT pg_advisory_xact_lock($1::bigint)", {sql::Value(kSchemaLockKey)},
                          "waiting for the schema's lock failed");
        core_.make_current();
        transaction.commit();
    }

    void begin_run(const RunRecord& run) override {
        const std::lock_guard guard(mutex_);
        core_.begin_run(run);
    }
    void add_meters(std::string_view run_id, const std::vector<MeterRecord>& meters) override {
        const std::lock_guard guard(mutex_);
        core_.add_meters(run_id, meters);
    }
    void store_point(std::string_view run_id, const PointRecord& point) override {
        const std::lock_guard guard(mutex_);
        core_.store_point(run_id, point);
    }
    void finish_run(std::string_view run_id, TimePoint ended_at,
                    const std::vector<MeterOutcome>& outcomes) override {
        const std::lock_guard guard(mutex_);
        core_.finish_run(run_id, ended_at, outcomes);
    }
    void abort_run(std::string_view run_id, TimePoint ended_at, std::string_view reason) override {
        const std::lock_guard guard(mutex_);
        core_.abort_run(run_id, ended_at, reason);
    }
    std::vector<HistoryEntry> history(std::string_view serial) override {
        const std::lock_guard guard(mutex_);
        return core_.history(serial);
    }

  private:
    std::mutex mutex_;
    sql::PgConnection connection_;
    StoreCore core_;
};

}  // namespace

std::unique_ptr<ResultsStore> open_server_store(const std::string& server, std::stop_token stop) {
    refuse_password_in(server);
    if (!names_server(server))
        throw StoreError("results server: \"" + server +
                         "\" is not a server's name (postgresql://... or service=NAME)");
    return std::make_unique<ServerResultsStore>(server, std::move(stop));
}

#else

bool server_support_built() {
    return false;
}

void refuse_password_in(const std::string& server) {
    const UriParts parts = read_uri(server);
    if (parts.has_password)
        throw StoreError(server_label(parts.host, parts.database) + ": " +
                         std::string(kWhereAPasswordGoes));
}

std::unique_ptr<ResultsStore> open_server_store(const std::string& server, std::stop_token) {
    refuse_password_in(server);
    throw StoreError(
        "this build cannot reach a PostgreSQL server; results stay in the stand's own store");
}

#endif

}  // namespace qvt::results
