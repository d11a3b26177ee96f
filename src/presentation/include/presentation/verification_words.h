// The verification's reasons and verdicts in a reader's language: one word for each verdict
// and one wording for each reason code, in one table per language. The console, the
// certificates, the history and the stand window all word them here.
#pragma once

#include <string>
#include <string_view>

#include "presentation/language.h"
#include "verification/model.h"
#include "verification/reason.h"

namespace qvt::poll {

// A meter's verdict: "PASS", "FAIL", "INCONCLUSIVE", "NO RESULT", "ABORTED"; "ГОДЕН",
// "НЕ ГОДЕН", "НЕ ОПРЕДЕЛЁН", "НЕТ РЕЗУЛЬТАТА", "ПРЕРВАНА".
std::string_view verdict_word(verify::Verdict verdict, Language language);

// A point's verdict: "pass", "fail", "inconclusive", "no result"; "годна", "не годна",
// "не определена", "нет результата".
std::string_view point_verdict_word(verify::PointVerdict verdict, Language language);

// A reason, with what caused it, as one line. Figures are written for the language (a
// decimal comma and a true minus in Russian); names, serials, versions and the system's own
// words are kept as they are. A reason stored by a program that did not yet keep reasons as
// data (code `unknown`) is shown as it was stored.
std::string reason_text(const verify::Reason& reason, Language language);

// The shortest wording of a reason for a tile or a table cell: the innermost cause that
// says what happened to the bench or the meter, with the device it concerns.
std::string short_reason_text(const verify::Reason& reason, Language language);

// A figure for a person: `decimals` places ("1 800,5" is not written: no grouping), or as
// short as it reads when `decimals` is negative; `sign` puts "+" before a positive one.
std::string figure_text(double value, int decimals, Language language, bool sign = false);

// The exchange's outcome word ("no_reply", ...) in the language.
std::string_view outcome_words(std::string_view outcome, Language language);

}  // namespace qvt::poll
