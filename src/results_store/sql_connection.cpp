#include "sql_connection.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "results_store/results_store.h"

namespace qvt::results::sql {

namespace {

std::string quoted(std::string_view text) {
    return "\"" + std::string(text) + "\"";
}

}  // namespace

void Connection::refuse(std::string_view why) const {
    throw StoreError(label() + ": " + std::string(why));
}

const Value& Rows::cell(std::size_t row, int column) const {
    if (row >= cells_.size() || column < 0 ||
        static_cast<std::size_t>(column) >= cells_[row].size())
        connection_->refuse("a statement gave fewer columns than it names");
    return cells_[row][static_cast<std::size_t>(column)];
}

bool Rows::is_null(std::size_t row, int column) const {
    return std::holds_alternative<std::monostate>(cell(row, column));
}

std::string Rows::text(std::size_t row, int column) const {
    const Value& value = cell(row, column);
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    if (std::holds_alternative<std::monostate>(value)) return {};
    connection_->refuse("a stored text is a number");
}

std::optional<std::string> Rows::optional_text(std::size_t row, int column) const {
    if (is_null(row, column)) return std::nullopt;
    return text(row, column);
}

long long Rows::integer(std::size_t row, int column) const {
    const Value& value = cell(row, column);
    if (const auto* number = std::get_if<long long>(&value)) return *number;
    if (const auto* text = std::get_if<std::string>(&value)) {
        long long number = 0;
        const auto [end, error] =
            std::from_chars(text->data(), text->data() + text->size(), number);
        if (error == std::errc() && end == text->data() + text->size() && !text->empty())
            return number;
        connection_->refuse("a stored whole number is not one: " + quoted(*text));
    }
    connection_->refuse("a stored whole number is empty or not a whole number");
}

double Rows::real(std::size_t row, int column) const {
    const Value& value = cell(row, column);
    if (const auto* number = std::get_if<double>(&value)) return *number;
    if (const auto* number = std::get_if<long long>(&value)) return static_cast<double>(*number);
    if (const auto* text = std::get_if<std::string>(&value)) {
        // PostgreSQL's words for what from_chars reads otherwise.
        if (*text == "Infinity") return std::numeric_limits<double>::infinity();
        if (*text == "-Infinity") return -std::numeric_limits<double>::infinity();
        if (*text == "NaN") return std::numeric_limits<double>::quiet_NaN();
        double number = 0;
        const auto [end, error] =
            std::from_chars(text->data(), text->data() + text->size(), number);
        if (error == std::errc() && end == text->data() + text->size() && !text->empty() &&
            std::isfinite(number))
            return number;
        connection_->refuse("a stored number is not one: " + quoted(*text));
    }
    connection_->refuse("a stored number is empty");
}

std::optional<double> Rows::optional_real(std::size_t row, int column) const {
    if (is_null(row, column)) return std::nullopt;
    return real(row, column);
}

}  // namespace qvt::results::sql
