/*
 * Runs SQL text on one SQLite handle and gives the outcome back as Rows, with a failed SQLite call
 * turned into a StoreError. A statement is prepared at its first use and found again in
 * statements_ by its exact text, so query binds, steps and resets a statement that outlives the
 * call. The values are copied out before query returns, so a result does not depend on the
 * statement's later use.
 */
#include "sqlite_connection.h"

#include "results_store/results_store.h"

namespace qvt::results::sql {

SqliteConnection::~SqliteConnection() {
    // The statements go before the handle: sqlite3_close_v2 keeps a connection alive for as long
    // as one of its statements is not finalized.
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    sqlite3_close_v2(db_);
}

void SqliteConnection::fail(std::string_view what) const {
    // sqlite3_errmsg tells of the latest call on this handle, so fail has to come before any other
    // SQLite call.
    throw StoreError("results store " + path_ + ": " + std::string(what) + ": " +
                     sqlite3_errmsg(db_));
}

void SqliteConnection::rollback() noexcept {
    // Autocommit is off only inside a transaction, so nothing is sent when none is open or SQLite
    // has already rolled back by itself.
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Rows SqliteConnection::query(std::string_view sql, const std::vector<Value>& parameters,
                             std::string_view what) {
    auto found = statements_.find(sql);
    if (found == statements_.end()) {
        sqlite3_stmt* prepared = nullptr;
        if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &prepared, nullptr) !=
            SQLITE_OK)
            fail(what);
        found = statements_.emplace(std::string(sql), prepared).first;
    }
    sqlite3_stmt* statement = found->second;
    // Runs on each way out, throws included, so that the next call finds the cached statement
    // unstarted and without old values.
    struct Reset {
        sqlite3_stmt* statement;
        // Also ends the statement's hold on the file (a read in WAL mode).
        ~Reset() {
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
        }
    } reset{statement};

    // "$1" is a named parameter to SQLite: bound by its name, wherever it appears.
    if (sqlite3_bind_parameter_count(statement) != static_cast<int>(parameters.size()))
        refuse(std::string(what) + ": the statement takes another number of values");
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        const std::string name = "$" + std::to_string(i + 1);
        // SQLite numbers named parameters by first appearance: where $3 is written before $1, $3
        // has index 1.
        const int index = sqlite3_bind_parameter_index(statement, name.c_str());
        if (index == 0) refuse(std::string(what) + ": the statement has no " + name);
        const Value& value = parameters[i];
        int status = SQLITE_OK;
        if (const auto* text = std::get_if<std::string>(&value))
            status = sqlite3_bind_text64(statement, index, text->data(), text->size(),
                                         SQLITE_TRANSIENT, SQLITE_UTF8);
        else if (const auto* integer = std::get_if<long long>(&value))
            status = sqlite3_bind_int64(statement, index, *integer);
        else if (const auto* real = std::get_if<double>(&value))
            status = sqlite3_bind_double(statement, index, *real);
        else
            status = sqlite3_bind_null(statement, index);
        if (status != SQLITE_OK) fail("binding a value failed");
    }

    std::vector<std::vector<Value>> rows;
    for (;;) {
        const int status = sqlite3_step(statement);
        if (status == SQLITE_DONE) break;
        if (status != SQLITE_ROW) fail(what);
        const int columns = sqlite3_column_count(statement);
        std::vector<Value> row;
        row.reserve(static_cast<std::size_t>(columns));
        for (int c = 0; c < columns; ++c) {
            switch (sqlite3_column_type(statement, c)) {
                case SQLITE_NULL:
                    row.emplace_back();
                    break;
                case SQLITE_INTEGER:
                    row.emplace_back(static_cast<long long>(sqlite3_column_int64(statement, c)));
                    break;
                case SQLITE_FLOAT:
                    row.emplace_back(sqlite3_column_double(statement, c));
                    break;
                // Text and blobs. The text is fetched before its length, because fetching may
                // convert the value and change the byte count.
                default: {
                    const auto* bytes = sqlite3_column_text(statement, c);
                    row.emplace_back(bytes ? std::string(reinterpret_cast<const char*>(bytes),
                                                         static_cast<std::size_t>(
                                                             sqlite3_column_bytes(statement, c)))
                                           : std::string());
                }
            }
        }
        rows.push_back(std::move(row));
    }
    // SQLite's change count stays from the last write, so a reading statement reports 0 instead.
    Rows result(*this, sqlite3_stmt_readonly(statement)
                           ? 0
                           : static_cast<std::size_t>(sqlite3_changes64(db_)));
    for (auto& row : rows) result.add_row(std::move(row));
    return result;
}

std::set<std::string> SqliteConnection::table_names() {
    const Rows rows = query("SELECT name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%'", {},
                            "reading its tables failed");
    std::set<std::string> names;
    for (std::size_t i = 0; i < rows.size(); ++i) names.insert(rows.text(i, 0));
    return names;
}

}  // namespace qvt::results::sql
