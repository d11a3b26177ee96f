// The site's PostgreSQL server behind the store's connection interface, through libpq. Nothing
// blocks for good: the connection and each statement are waited for in short slices in which a
// stop request is honoured, and a connection attempt gives up after its connect_timeout (10 s
// when the server's name gives none).
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <stop_token>
#include <string>

#include "sql_connection.h"

namespace qvt::results::sql {

class PgConnection final : public Connection {
  public:
    // Connects to `server` (a libpq URI or "service=NAME", already checked to hold no
    // password). Throws StoreError with libpq's reason, or when `stop` is requested.
    PgConnection(const std::string& server, std::stop_token stop);
    ~PgConnection() override;
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    Dialect dialect() const override { return Dialect::PostgreSQL; }
    Rows query(std::string_view sql, const std::vector<Value>& parameters,
               std::string_view what) override;
    void begin_write() override { execute("BEGIN", "starting a transaction failed"); }
    void begin_read() override {
        execute("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", "starting a read failed");
    }
    void commit() override { execute("COMMIT", "committing failed"); }
    void rollback() noexcept override;
    std::set<std::string> table_names() override;
    std::string label() const override { return label_; }

  private:
    enum class Wait { Read, Write };
    // Waits until the socket is ready; false when the stop was requested or the deadline
    // passed (steady_clock::time_point::max() for none).
    bool wait_for_socket(Wait wait, std::chrono::steady_clock::time_point deadline);
    [[noreturn]] void fail(std::string_view what, const std::string& reason);
    // Ends the connection after a failure or a stop: no later statement is sent on it.
    void close(bool cancel);

    PGconn* conn_ = nullptr;
    std::stop_token stop_;
    std::string label_;
};

}  // namespace qvt::results::sql
