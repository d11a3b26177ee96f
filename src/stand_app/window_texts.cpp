/*
 * Turns the run's enumerators, reasons, figures and times into Russian text and colours for the
 * window, and reads typed byte addresses and whole files back. The functions keep no state.
 * Figures, reasons and verdict words come from the poll module, while phases, run states and
 * colours are chosen here by switches. The parsers return nullopt for input they do not accept,
 * and pair_of() builds on byte_range().
 */
#include "window_texts.h"

#include <QDateTime>
#include <QStringList>
#include <fstream>
#include <sstream>

#include "platform/file_path.h"
#include "presentation/verification_words.h"
#include "verification_run/stored_results.h"

namespace qvt::stand_app {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}
std::string ss(const QString& s) {
    return s.toStdString();
}

QString figure(double v, int decimals) {
    return QString::fromStdString(poll::figure_text(v, decimals, poll::Language::russian));
}

QString signed_figure(double v, int decimals) {
    return QString::fromStdString(poll::figure_text(v, decimals, poll::Language::russian, true));
}

QString plain(double v) {
    return QString::fromStdString(poll::figure_text(v, -1, poll::Language::russian));
}

QString phase_text(verify::Phase phase) {
    switch (phase) {
        case verify::Phase::starting:
            return QStringLiteral("проверка связи и чтение версий ПО");
        case verify::Phase::checking_stopped:
            return QStringLiteral("ожидание остановки потока");
        case verify::Phase::reading_start:
            return QStringLiteral("чтение начальных показаний");
        case verify::Phase::settling:
            return QStringLiteral("установление расхода");
        case verify::Phase::flowing:
            return QStringLiteral("проход объёма");
        case verify::Phase::reading_end:
            return QStringLiteral("чтение конечных показаний");
        case verify::Phase::point_done:
            return QStringLiteral("точка завершена");
        case verify::Phase::finishing:
            return QStringLiteral("чтение версий ПО в конце поверки");
    }
    // Reached only by a value outside the enumerators, which gives an empty text. The switch has
    // no default, so a compiler can warn when a new phase is left out.
    return {};
}

QString status_text(results::RunStatus s) {
    switch (s) {
        case results::RunStatus::Open:
            // An open run may be under way or may have been cut short by a failure; the stored
            // status does not tell which, so the text names both.
            return QStringLiteral("идёт или прервана сбоем");
        case results::RunStatus::Finished:
            return QStringLiteral("завершена");
        case results::RunStatus::Aborted:
            return QStringLiteral("прервана");
    }
    return {};
}

QString reason_text(const verify::Reason& reason) {
    return qs(poll::reason_text(reason, kRussian));
}

QString short_reason(const verify::Reason& reason) {
    return qs(poll::short_reason_text(reason, kRussian));
}

QString verdict_text(verify::Verdict verdict) {
    return qs(std::string(poll::verdict_word(verdict, kRussian)));
}

QColor verdict_colour(verify::Verdict verdict) {
    switch (verdict) {
        case verify::Verdict::pass:
            return QColor(0, 128, 60);
        case verify::Verdict::fail:
            return QColor(180, 0, 0);
        case verify::Verdict::inconclusive:
        case verify::Verdict::no_result:
            return QColor(150, 95, 0);
        case verify::Verdict::aborted:
            // Leaves the switch for the grey below, which also serves a value outside the
            // enumerators.
            break;
    }
    return QColor(90, 90, 90);
}

QString history_verdict(const results::HistoryEntry& entry) {
    const auto verdict = verify::stored_verdict(entry);
    // A run with no stored verdict yet is shown as still going on.
    return verdict ? verdict_text(*verdict) : QStringLiteral("идёт");
}

QString history_reasons(const results::HistoryEntry& entry) {
    QStringList why;
    // Reasons keep their stored order, and a run without any gives an empty text.
    for (const verify::Reason& r : verify::stored_reasons(entry)) why << short_reason(r);
    return why.join(QStringLiteral("; "));
}

QString local_time_text(std::chrono::system_clock::time_point t) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    // The instant is shown in the computer's local time zone, and fractions of a second are not
    // displayed.
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("dd.MM.yyyy HH:mm:ss"));
}

std::optional<poll::ByteRange> byte_range(const QString& text) {
    QString t = text.trimmed();
    // Both spellings of a range become one, so "1..16" is split as "1-16".
    t.replace(QStringLiteral(".."), QStringLiteral("-"));
    const QStringList parts = t.split(QLatin1Char('-'));
    // Also keeps the loop below within the two places of values.
    if (parts.size() > 2) return std::nullopt;
    int values[2] = {0, 0};
    for (int i = 0; i < parts.size(); ++i) {
        const QString p = parts[i].trimmed();
        // An empty part refuses empty input as well as "-5" and "5-". The limit of three
        // characters keeps toInt() far from overflow; "016" passes as 16, but "0016" does not.
        if (p.isEmpty() || p.size() > 3) return std::nullopt;
        for (const QChar c : p) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
        }
        values[i] = p.toInt();
        // Zero and anything above 255 are refused, so the casts to a byte at the end lose nothing.
        if (values[i] < 1 || values[i] > 255) return std::nullopt;
    }
    // A single number is a range of one: "5" becomes 5 to 5.
    if (parts.size() == 1) values[1] = values[0];
    if (values[1] < values[0]) return std::nullopt;
    return poll::ByteRange{static_cast<std::uint8_t>(values[0]),
                           static_cast<std::uint8_t>(values[1])};
}

std::optional<std::pair<std::uint8_t, std::uint8_t>> pair_of(const QString& text) {
    const QStringList parts = text.trimmed().split(QLatin1Char(':'));
    if (parts.size() != 2) return std::nullopt;
    const auto a = byte_range(parts[0]);
    const auto b = byte_range(parts[1]);
    // Each side must be one byte, so "1-3:5" is refused, while "3-3:5" passes as 3 and 5. Blanks
    // around the colon are trimmed by byte_range().
    if (!a || !b || a->first != a->last || b->first != b->last) return std::nullopt;
    return std::pair{a->first, b->first};
}

std::optional<std::string> file_text(const std::string& path) {
    // Binary mode keeps line ends as they are stored, so the text holds the file's exact bytes on
    // Windows too.
    std::ifstream in(path_from_utf8(path), std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    // An empty file inserts nothing and sets the fail bit on s alone; the result is then an empty
    // string, distinct from the nullopt of a file that did not open.
    s << in.rdbuf();
    return s.str();
}

}  // namespace qvt::stand_app
