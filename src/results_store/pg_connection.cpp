/*
 * Runs SQL on a PostgreSQL server through libpq's asynchronous calls, waiting for the socket in
 * slices of at most 50 ms so that a stop request is soon seen. The constructor connects; query
 * sends one statement and reads its results whole. A lost connection or a stop closes conn_ and
 * throws StoreError, and query then refuses further work. A statement that the server rejects
 * throws too but leaves a working connection open, so that rollback can follow.
 */
#include "pg_connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "results_store/results_store.h"
#include "server_name.h"

namespace qvt::results::sql {

namespace {

using Clock = std::chrono::steady_clock;

// How long a wait lasts before the stop request and the deadline are looked at again.
constexpr std::chrono::milliseconds kSlice{50};
// A connection attempt's limit when the server's name gives no connect_timeout.
constexpr std::chrono::seconds kDefaultConnectTimeout{10};

// libpq's text on one line: its lines and runs of blanks joined by one space.
std::string one_line(const std::string& text) {
    // Leading and trailing blanks go as well: "FATAL:  no\n\tentry \n" becomes "FATAL: no entry".
    std::string line;
    for (const char c : text) {
        const bool blank = c == '\n' || c == '\t' || c == ' ' || c == '\r';
        if (!blank)
            line += c;
        else if (!line.empty() && line.back() != ' ')
            line += ' ';
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

// Takes the place of libpq's default processor, which prints the server's notices to stderr.
void ignore_notice(void*, const char*) {}

// Owns an option array from libpq and frees it at the end of the scope. A null array is allowed
// and has no values.
struct Options {
    PQconninfoOption* options;
    ~Options() {
        if (options) PQconninfoFree(options);
    }
    // An option set to an empty text counts as not set. The result is a copy, so it outlives the
    // array.
    std::optional<std::string> value(std::string_view keyword) const {
        for (auto* o = options; o && o->keyword; ++o)
            if (keyword == o->keyword && o->val && *o->val) return std::string(o->val);
        return std::nullopt;
    }
};

// The value must not be null (monostate): std::get would throw, so query passes nulls on without
// coming here. The 64 characters hold any long long (at most 20) and any double in its shortest
// form (at most 24).
std::string text_of(const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    char buffer[64];
    std::to_chars_result written{};
    if (const auto* integer = std::get_if<long long>(&value))
        written = std::to_chars(buffer, buffer + sizeof buffer, *integer);
    else
        // The shortest text that reads back as the same double ("inf" and "nan" too, which
        // PostgreSQL takes).
        written = std::to_chars(buffer, buffer + sizeof buffer, std::get<double>(value));
    return std::string(buffer, written.ptr);
}

}  // namespace

PgConnection::PgConnection(const std::string& server, std::stop_token stop)
    : stop_(std::move(stop)) {
    char* error = nullptr;
    const Options parsed{PQconninfoParse(server.c_str(), &error)};
    // libpq's own text is dropped, as it can quote parts of the connection string; the error below
    // names the label only.
    if (error) PQfreemem(error);
    label_ = server_label(parsed.value("host").value_or(parsed.value("hostaddr").value_or("")),
                          parsed.value("dbname").value_or(""));
    if (!parsed.options)
        throw StoreError(label_ + ": its name is not a libpq connection URI or service");

    // These pointers reach into `parsed`, which must live until PQconnectStartParams has read
    // them. Both lists stay the same length and end with a null.
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    for (auto* o = parsed.options; o->keyword; ++o) {
        if (!o->val || !*o->val) continue;
        keywords.push_back(o->keyword);
        values.push_back(o->val);
    }
    // Texts are exchanged as UTF-8 unless the server's name itself sets another encoding.
    if (!parsed.value("client_encoding")) {
        keywords.push_back("client_encoding");
        values.push_back("UTF8");
    }
    // libpq uses this one only when no application_name is given.
    keywords.push_back("fallback_application_name");
    values.push_back("tarvemo-qvt-stream");
    keywords.push_back(nullptr);
    values.push_back(nullptr);

    // The last argument, 0, keeps libpq from expanding a dbname value as a connection string of
    // its own. The call only starts the attempt; PQconnectPoll below carries it on.
    conn_ = PQconnectStartParams(keywords.data(), values.data(), 0);
    if (!conn_) throw StoreError(label_ + ": connecting failed: out of memory");
    if (PQstatus(conn_) == CONNECTION_BAD) fail("connecting failed", PQerrorMessage(conn_));
    PQsetNoticeProcessor(conn_, ignore_notice, nullptr);

    // libpq leaves the limit of an attempt made this way to its caller: the name's (or the
    // service file's) connect_timeout, else ten seconds; 0 is none, as libpq takes it.
    std::chrono::seconds limit = kDefaultConnectTimeout;
    {
        // Read from the connection, not from `parsed`, because only here are the defaults from the
        // environment and the service file filled in.
        const Options in_use{PQconninfo(conn_)};
        if (const auto timeout = in_use.value("connect_timeout")) {
            int seconds = 0;
            const auto [end, error_code] =
                std::from_chars(timeout->data(), timeout->data() + timeout->size(), seconds);
            // The whole text must be a number: "5" gives 5 s, while "5s" stops before the "s" and
            // leaves the default of 10 s.
            if (error_code == std::errc() && end == timeout->data() + timeout->size())
                limit = std::chrono::seconds(seconds);
        }
    }
    const Clock::time_point deadline =
        limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max();

    // libpq asks its caller to begin as if the last poll had said "writing": wait until the socket
    // can be written, then poll.
    PostgresPollingStatusType status = PGRES_POLLING_WRITING;
    while (status != PGRES_POLLING_OK) {
        if (status == PGRES_POLLING_FAILED) fail("connecting failed", PQerrorMessage(conn_));
        if (!wait_for_socket(status == PGRES_POLLING_READING ? Wait::Read : Wait::Write,
                             deadline)) {
            // The wait returns false for a stop and for a passed deadline alike, so the token
            // tells which to report. The connection is closed here because a constructor that
            // throws gets no destructor call.
            const bool stopped = stop_.stop_requested();
            close(false);
            throw StoreError(label_ + ": connecting failed: " +
                             (stopped ? std::string("stopped")
                                      : "no answer within " + std::to_string(limit.count()) +
                                            " s (connect_timeout)"));
        }
        status = PQconnectPoll(conn_);
    }
    // From here on messages name the host and database actually reached, which matters when the
    // name lists several hosts or leaves them to defaults.
    label_ = server_label(PQhost(conn_) ? PQhost(conn_) : "", PQdb(conn_) ? PQdb(conn_) : "");
}

PgConnection::~PgConnection() {
    if (conn_) PQfinish(conn_);
}

// True means that libpq should be called again, whether the socket is ready or broken; false means
// a stop or a passed deadline. With a deadline of time_point::max() false can only mean a stop.
bool PgConnection::wait_for_socket(Wait wait, Clock::time_point deadline) {
    for (;;) {
        if (stop_.stop_requested()) return false;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        // Asked for anew in each round, as libpq may change sockets during a connection attempt.
        const int fd = PQsocket(conn_);
        if (fd < 0) return true;  // libpq reports the failure on its next call
        pollfd descriptor{fd, static_cast<short>(wait == Wait::Read ? POLLIN : POLLOUT), 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        const int timeout = static_cast<int>(std::min(left, kSlice).count());
        const int ready = ::poll(&descriptor, 1, timeout);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return true;  // libpq sees the socket's failure
    }
}

// Never returns. `reason` is already a copy of libpq's text, which PQfinish frees with the
// connection.
void PgConnection::fail(std::string_view what, const std::string& reason) {
    const std::string message = label_ + ": " + std::string(what) + ": " + one_line(reason);
    close(false);
    throw StoreError(message);
}

void PgConnection::close(bool cancel) {
    if (!conn_) return;
    if (cancel) {
        // Best effort, and without holding up the caller: the server may be gone.
        if (PGcancel* request = PQgetCancel(conn_)) {
            // PQgetCancel copies what the request needs, so the thread may still use it after
            // PQfinish below. The thread owns the request and frees it.
            std::thread([request] {
                char ignored[256];
                PQcancel(request, ignored, sizeof ignored);
                PQfreeCancel(request);
            }).detach();
        }
    }
    PQfinish(conn_);
    conn_ = nullptr;
}

Rows PgConnection::query(std::string_view sql, const std::vector<Value>& parameters,
                         std::string_view what) {
    if (!conn_)
        throw StoreError(label_ + ": " + std::string(what) +
                         ": the connection was ended by an earlier failure");
    // Must be complete before `values` is filled: those pointers reach into these strings, and a
    // vector that grew could move them.
    std::vector<std::optional<std::string>> texts;
    texts.reserve(parameters.size());
    for (const Value& value : parameters)
        texts.push_back(std::holds_alternative<std::monostate>(value)
                            ? std::nullopt
                            : std::optional<std::string>(text_of(value)));
    std::vector<const char*> values;
    for (const auto& text : texts) values.push_back(text ? text->c_str() : nullptr);

    const std::string statement(sql);
    // With no types given the server infers each parameter's type from the statement. The final 0
    // asks for results as text, so numbers too come back as strings.
    if (!PQsendQueryParams(conn_, statement.c_str(), static_cast<int>(values.size()), nullptr,
                           values.data(), nullptr, nullptr, 0))
        fail(what, PQerrorMessage(conn_));
    // Throws, so no wait below goes on after a stop. The cancel matters because a server may keep
    // working on a statement after its client has gone.
    const auto stopped = [&] {
        close(true);
        throw StoreError(label_ + ": " + std::string(what) + ": stopped");
    };
    // PQflush gives 0 when all is sent, 1 while some is left and -1 on failure.
    for (int flushed; (flushed = PQflush(conn_)) != 0;) {
        if (flushed < 0) fail(what, PQerrorMessage(conn_));
        if (!wait_for_socket(Wait::Write, Clock::time_point::max())) stopped();
        if (!PQconsumeInput(conn_)) fail(what, PQerrorMessage(conn_));
    }
    // PQgetResult would block while the answer is incomplete, deaf to a stop request; so input is
    // gathered here until it can return at once.
    while (PQisBusy(conn_)) {
        if (!wait_for_socket(Wait::Read, Clock::time_point::max())) stopped();
        if (!PQconsumeInput(conn_)) fail(what, PQerrorMessage(conn_));
    }

    std::unique_ptr<PGresult, decltype(&PQclear)> kept(nullptr, PQclear);
    std::optional<std::string> error;
    // Read until null, which libpq requires before another statement can be sent. The last success
    // is kept, and of several errors the first, since later ones may only follow from it.
    while (PGresult* result = PQgetResult(conn_)) {
        std::unique_ptr<PGresult, decltype(&PQclear)> owned(result, PQclear);
        const ExecStatusType status = PQresultStatus(result);
        if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
            kept = std::move(owned);
        } else if (!error) {
            const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
            error = primary ? primary : PQresultErrorMessage(result);
            if (error->empty()) error = PQerrorMessage(conn_);
        }
        // More results arrive only with more input: every one is read before the next query.
        while (PQisBusy(conn_)) {
            if (!wait_for_socket(Wait::Read, Clock::time_point::max())) stopped();
            if (!PQconsumeInput(conn_)) fail(what, PQerrorMessage(conn_));
        }
    }
    // The connection is checked before the error: a lost one must be closed, while a mere
    // rejection, such as a duplicate key, leaves it usable.
    if (PQstatus(conn_) == CONNECTION_BAD) fail(what, error.value_or(PQerrorMessage(conn_)));
    if (error) throw StoreError(label_ + ": " + std::string(what) + ": " + one_line(*error));
    if (!kept) fail(what, PQerrorMessage(conn_));

    std::size_t changed = 0;
    const char* tuples = PQcmdTuples(kept.get());
    // An UPDATE of three rows gives "3"; a CREATE TABLE gives an empty text and leaves the count
    // at 0.
    if (tuples && *tuples) changed = static_cast<std::size_t>(std::strtoull(tuples, nullptr, 10));
    Rows rows(*this, changed);
    const int row_count = PQntuples(kept.get());
    const int column_count = PQnfields(kept.get());
    for (int r = 0; r < row_count; ++r) {
        std::vector<Value> row;
        row.reserve(static_cast<std::size_t>(column_count));
        for (int c = 0; c < column_count; ++c) {
            // PQgetvalue gives an empty string for a null as well, so only this test keeps the two
            // apart.
            if (PQgetisnull(kept.get(), r, c))
                row.emplace_back();
            else
                row.emplace_back(
                    std::string(PQgetvalue(kept.get(), r, c),
                                static_cast<std::size_t>(PQgetlength(kept.get(), r, c))));
        }
        rows.add_row(std::move(row));
    }
    return rows;
}

void PgConnection::rollback() noexcept {
    // Without a connection or an open transaction there is nothing to undo, so it can be called
    // after any failure.
    if (!conn_ || PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
    try {
        execute("ROLLBACK", "rolling back failed");
    } catch (...) {
        // The connection is closed with the failure: the server rolls the transaction back.
    }
}

std::set<std::string> PgConnection::table_names() {
    // Tables in other schemas of the same database are not counted, even when the search path
    // reaches them.
    const Rows rows = query(
        "SELECT table_name FROM information_schema.tables WHERE table_schema = current_schema()",
        {}, "reading its tables failed");
    std::set<std::string> names;
    for (std::size_t i = 0; i < rows.size(); ++i) names.insert(rows.text(i, 0));
    return names;
}

}  // namespace qvt::results::sql
