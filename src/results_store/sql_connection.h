// The little the store's rules need of a database, so that they are written once for the
// stand's SQLite file and the site's PostgreSQL server: statements with bound parameters
// ($1, $2, ... in the text, the same for both), their rows, and transactions.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qvt::results::sql {

enum class Dialect { SQLite, PostgreSQL };

// A bound value: NULL, an integer, a real or a text.
using Value = std::variant<std::monostate, long long, double, std::string>;

inline Value optional_text(const std::optional<std::string>& text) {
    return text ? Value(*text) : Value();
}
inline Value optional_real(const std::optional<double>& value) {
    return value ? Value(*value) : Value();
}

class Connection;

// The rows a statement gave, and how many rows it changed. SQLite gives typed cells;
// PostgreSQL gives texts, parsed here exactly (the shortest text that reads back as the same
// double, as PostgreSQL 12 and later print them) and checked.
class Rows {
  public:
    Rows(const Connection& connection, std::size_t changed)
        : connection_(&connection), changed_(changed) {}

    std::size_t size() const { return cells_.size(); }
    bool empty() const { return cells_.empty(); }
    std::size_t changed() const { return changed_; }

    bool is_null(std::size_t row, int column) const;
    std::string text(std::size_t row, int column) const;
    std::optional<std::string> optional_text(std::size_t row, int column) const;
    long long integer(std::size_t row, int column) const;
    double real(std::size_t row, int column) const;
    std::optional<double> optional_real(std::size_t row, int column) const;

    void add_row(std::vector<Value> row) { cells_.push_back(std::move(row)); }

  private:
    const Value& cell(std::size_t row, int column) const;

    const Connection* connection_;
    std::size_t changed_;
    std::vector<std::vector<Value>> cells_;
};

class Connection {
  public:
    virtual ~Connection() = default;

    virtual Dialect dialect() const = 0;

    // Runs a statement with its parameters ($1 is the first) and returns its rows. Throws
    // StoreError: "<store>: <what>: <the database's reason>".
    virtual Rows query(std::string_view sql, const std::vector<Value>& parameters,
                       std::string_view what) = 0;
    // A statement without parameters (the schema, transactions).
    void execute(std::string_view sql, std::string_view what) { query(sql, {}, what); }

    // A write transaction; a read transaction (one moment's view); the end of either.
    virtual void begin_write() = 0;
    virtual void begin_read() = 0;
    virtual void commit() = 0;
    // Never throws: used on the way out of a failure.
    virtual void rollback() noexcept = 0;

    // The names of the tables (and indexes, views) the database holds.
    virtual std::set<std::string> table_names() = 0;

    // How messages name the store: "results store PATH", "results server HOST/DB".
    virtual std::string label() const = 0;
    // Throws StoreError: "<label>: <why>".
    [[noreturn]] void refuse(std::string_view why) const;
};

// A write transaction, rolled back unless committed.
class WriteTransaction {
  public:
    explicit WriteTransaction(Connection& connection) : connection_(connection) {
        connection_.begin_write();
    }
    ~WriteTransaction() {
        if (!done_) connection_.rollback();
    }
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;
    void commit() {
        connection_.commit();
        done_ = true;
    }

  private:
    Connection& connection_;
    bool done_ = false;
};

// A read transaction: what is read in it is of one moment.
class ReadTransaction {
  public:
    explicit ReadTransaction(Connection& connection) : connection_(connection) {
        connection_.begin_read();
    }
    ~ReadTransaction() { connection_.rollback(); }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

  private:
    Connection& connection_;
};

}  // namespace qvt::results::sql
