#include "results_store/server_store.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

#include "conninfo.h"
#include "server_name.h"

#ifdef QVT_WITH_POSTGRESQL
#include <libpq-fe.h>

#include "pg_connection.h"
#include "store_core.h"
#endif

namespace qvt::results {

namespace {

constexpr std::string_view kWhereAPasswordGoes =
    "the name holds a password, which would show on command lines, in settings and logs: keep "
    "it in libpq's password file (~/.pgpass, or %APPDATA%\\postgresql\\pgpass.conf on "
    "Windows), in PGPASSWORD, or in the service file (pg_service.conf) and name the service";

// The parameters that hold a secret: the server's password, and the one of the client's TLS
// key.
bool holds_password(std::string_view keyword) {
    return keyword == "password" || keyword == "sslpassword";
}

#ifndef QVT_WITH_POSTGRESQL
// Without libpq: a name read by hand, enough to refuse a password and to name the server.
struct NameParts {
    bool has_password = false;
    std::string host;
    std::string database;
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A URI's %XX escapes undone, as libpq undoes them in a parameter's name and value.
std::string percent_decoded(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
            hex_digit(text[i + 2]) >= 0) {
            decoded += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

NameParts read_name(std::string_view name) {
    NameParts parts;
    const auto scheme = conninfo::uri_scheme(name);
    if (!scheme) {
        for (const conninfo::Word& word : conninfo::read_words(name).words) {
            if (holds_password(word.keyword) && !word.value.empty()) parts.has_password = true;
            if (word.keyword == "host") parts.host = word.value;
            if (word.keyword == "dbname") parts.database = word.value;
        }
        return parts;
    }
    std::string_view rest = name.substr(scheme->size() + 3);
    const auto query_at = rest.find('?');
    const std::string_view query =
        query_at == std::string_view::npos ? std::string_view() : rest.substr(query_at + 1);
    rest = rest.substr(0, query_at);
    const auto path_at = rest.find('/');
    std::string_view authority = rest.substr(0, path_at);
    if (path_at != std::string_view::npos)
        parts.database = percent_decoded(rest.substr(path_at + 1));
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view user_info = authority.substr(0, at);
        const auto colon = user_info.find(':');
        if (colon != std::string_view::npos && colon + 1 < user_info.size())
            parts.has_password = true;
        authority = authority.substr(at + 1);
    }
    if (!authority.empty() && authority.front() != '[')
        authority = authority.substr(0, authority.find(':'));  // without its port
    parts.host = percent_decoded(authority);
    for (std::size_t start = 0; start <= query.size();) {
        const auto end = std::min(query.find('&', start), query.size());
        const std::string_view parameter = query.substr(start, end - start);
        const auto equals = parameter.find('=');
        if (equals != std::string_view::npos && equals + 1 < parameter.size()) {
            const std::string keyword = percent_decoded(parameter.substr(0, equals));
            if (holds_password(keyword)) parts.has_password = true;
            if (keyword == "host") parts.host = percent_decoded(parameter.substr(equals + 1));
            if (keyword == "dbname") parts.database = percent_decoded(parameter.substr(equals + 1));
        }
        start = end + 1;
    }
    return parts;
}
#endif

}  // namespace

bool names_server(std::string_view name) {
    if (const auto scheme = conninfo::uri_scheme(name)) return conninfo::server_scheme(*scheme);
    // A keyword of libpq's before its '=' is enough, whatever follows: a connection string
    // that libpq cannot read whole (a quote left open) is refused as a server's name, not made
    // a file named after it, password and all.
    const std::vector<conninfo::Word> words = conninfo::read_words(name).words;
    return std::any_of(words.begin(), words.end(), [](const conninfo::Word& word) {
        return conninfo::known_keyword(word.keyword);
    });
}

void refuse_unknown_scheme(std::string_view name) {
    const auto scheme = conninfo::uri_scheme(name);
    if (!scheme || conninfo::server_scheme(*scheme)) return;
    // Only the scheme: what follows it may hold a user's password.
    throw StoreError("results store: a " + std::string(*scheme) +
                     ":// name is not a store this program can use: give a file, "
                     "postgresql://... or host=... dbname=...");
}

#ifdef QVT_WITH_POSTGRESQL

bool server_support_built() {
    return true;
}

void refuse_password_in(const std::string& server) {
    char* error = nullptr;
    PQconninfoOption* options =
        PQconninfoParse(conninfo::with_lower_case_scheme(server).c_str(), &error);
    // libpq's reason may quote the name, password and all: it is not repeated.
    if (error) PQfreemem(error);
    if (!options)
        throw StoreError(
            "results server: its name cannot be read as a libpq connection URI "
            "(postgresql://USER@HOST:PORT/DATABASE?PARAMETER=VALUE) or connection string "
            "(host=HOST dbname=DATABASE, service=NAME)");
    std::string host;
    std::string database;
    bool password = false;
    for (auto* o = options; o->keyword; ++o) {
        if (!o->val || !*o->val) continue;
        const std::string_view keyword = o->keyword;
        if (holds_password(keyword)) password = true;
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
        throw StoreError(
            "results server: the name is not a server's (postgresql://... or host=... "
            "dbname=...)");
    return std::make_unique<ServerResultsStore>(conninfo::with_lower_case_scheme(server),
                                                std::move(stop));
}

#else

bool server_support_built() {
    return false;
}

void refuse_password_in(const std::string& server) {
    const NameParts parts = read_name(server);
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
