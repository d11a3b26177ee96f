// The stand's SQLite file behind the store's connection interface.
#pragma once

#include <sqlite3.h>

#include <map>
#include <string>

#include "sql_connection.h"

namespace qvt::results::sql {

class SqliteConnection final : public Connection {
  public:
    // Takes the handle sqlite3_open_v2 gave (closed with this object), and the file's name
    // for messages.
    SqliteConnection(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}
    ~SqliteConnection() override;
    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;

    sqlite3* handle() const { return db_; }

    Dialect dialect() const override { return Dialect::SQLite; }
    Rows query(std::string_view sql, const std::vector<Value>& parameters,
               std::string_view what) override;
    // IMMEDIATE: the write lock is taken at the start, so that a reader beside it never makes
    // it fail half-way.
    void begin_write() override { execute("BEGIN IMMEDIATE", "starting a transaction failed"); }
    void begin_read() override { execute("BEGIN", "starting a read failed"); }
    void commit() override { execute("COMMIT", "committing failed"); }
    void rollback() noexcept override;
    std::set<std::string> table_names() override;

    [[noreturn]] void fail(std::string_view what) const;
    std::string label() const override { return "results store " + path_; }

  private:
    std::string path_;
    sqlite3* db_;
    // Each statement is prepared once and kept while the file is open.
    std::map<std::string, sqlite3_stmt*, std::less<>> statements_;
};

}  // namespace qvt::results::sql
