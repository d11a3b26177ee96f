// What the stand window's pages write for the operator, in Russian whatever the desktop's
// locale: figures, the verdicts' words and colours, a run's phases and a stored run's state,
// times; and the operator's typed addresses read back.
#pragma once

#include <QColor>
#include <QString>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "polling/poll_plan.h"
#include "presentation/language.h"
#include "results_store/records.h"
#include "verification/model.h"
#include "verification/reason.h"
#include "verification_run/operator.h"

namespace qvt::stand_app {

constexpr poll::Language kRussian = poll::Language::russian;

QString qs(const std::string& s);
std::string ss(const QString& s);

// Figures for the operator, through the one formatting module: a decimal comma and a true
// minus, whatever the desktop's locale.
QString figure(double v, int decimals);
QString signed_figure(double v, int decimals);
QString plain(double v);

QString phase_text(verify::Phase phase);
QString status_text(results::RunStatus s);

QString reason_text(const verify::Reason& reason);
// A reason as short as a tile or a table cell takes it.
QString short_reason(const verify::Reason& reason);

QString verdict_text(verify::Verdict verdict);
// A verdict's colours on its tile: green for a pass, red for a fail, amber for no verdict.
QColor verdict_colour(verify::Verdict verdict);

// A stored run's verdict for a meter, the same value its run decided.
QString history_verdict(const results::HistoryEntry& entry);
QString history_reasons(const results::HistoryEntry& entry);

QString local_time_text(std::chrono::system_clock::time_point t);

// "1-16", "5" or "1..16" as a range of bytes 1 to 255; nullopt otherwise.
std::optional<poll::ByteRange> byte_range(const QString& text);
// "1:5" as a pair of bytes 1 to 255.
std::optional<std::pair<std::uint8_t, std::uint8_t>> pair_of(const QString& text);

// A file's bytes (a plan as it was read, a certificate); nullopt when it cannot be read.
std::optional<std::string> file_text(const std::string& path);

}  // namespace qvt::stand_app
