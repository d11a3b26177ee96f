#include "results_store/records.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <random>
#include <utility>

namespace qvt::results {

namespace {

constexpr std::array<std::pair<RunStatus, std::string_view>, 3> kRunStatusTexts{{
    {RunStatus::Open, "open"},
    {RunStatus::Finished, "finished"},
    {RunStatus::Aborted, "aborted"},
}};

constexpr std::array<std::pair<Verdict, std::string_view>, 5> kVerdictTexts{{
    {Verdict::Pass, "pass"},
    {Verdict::Fail, "fail"},
    {Verdict::Inconclusive, "inconclusive"},
    {Verdict::Void, "void"},
    {Verdict::NoResult, "no_result"},
}};

template <typename Table, typename Value>
std::string_view text_of(const Table& table, Value value) {
    for (const auto& [v, text] : table)
        if (v == value) return text;
    return "";
}

template <typename Value, typename Table>
std::optional<Value> value_of(const Table& table, std::string_view text) {
    for (const auto& [v, t] : table)
        if (t == text) return v;
    return std::nullopt;
}

// Digits at text[at, at + count) as a number; nullopt when any is not a digit.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::string_view to_text(RunStatus status) {
    return text_of(kRunStatusTexts, status);
}
std::string_view to_text(Verdict verdict) {
    return text_of(kVerdictTexts, verdict);
}

std::optional<RunStatus> run_status_from_text(std::string_view text) {
    return value_of<RunStatus>(kRunStatusTexts, text);
}

std::optional<Verdict> verdict_from_text(std::string_view text) {
    return value_of<Verdict>(kVerdictTexts, text);
}

bool has_figures(Verdict verdict) {
    return verdict == Verdict::Pass || verdict == Verdict::Fail || verdict == Verdict::Inconclusive;
}

std::string new_run_id() {
    std::random_device device;
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t word = device();
        for (std::size_t j = 0; j < 4; ++j)
            bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 0x0F];
    }
    return text;
}

std::string utc_text(TimePoint time) {
    using namespace std::chrono;
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> clock{time - day};
    char text[32];
    std::snprintf(
        text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
        static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

std::optional<TimePoint> utc_from_text(std::string_view text) {
    using namespace std::chrono;
    // "YYYY-MM-DDTHH:MM:SS.mmmZ"
    if (text.size() != 24 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != '.' || text[23] != 'Z')
        return std::nullopt;
    const auto y = digits(text, 0, 4), mo = digits(text, 5, 2), d = digits(text, 8, 2);
    const auto h = digits(text, 11, 2), mi = digits(text, 14, 2), s = digits(text, 17, 2);
    const auto ms = digits(text, 20, 3);
    if (!y || !mo || !d || !h || !mi || !s || !ms) return std::nullopt;
    const year_month_day date{year{*y}, month{static_cast<unsigned>(*mo)},
                              day{static_cast<unsigned>(*d)}};
    if (!date.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;
    return TimePoint{sys_days{date}} + hours{*h} + minutes{*mi} + seconds{*s} + milliseconds{*ms};
}

}  // namespace qvt::results
