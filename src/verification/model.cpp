/*
 * Gives model enumerations their fixed words and trims serial numbers; the functions share no
 * state and do not call one another.
 */
#include "verification/model.h"

namespace qvt::verify {

std::string_view method_name(Method method) {
    // Any value but flying gets the second word, so a new enumerator needs a branch here.
    return method == Method::flying ? "flying" : "standing";
}

std::string_view register_name(Register reg) {
    return reg == Register::positive ? "positive" : "total";
}

std::string_view decision_name(Decision decision) {
    return decision == Decision::guarded ? "guarded" : "simple";
}

std::string_view point_verdict_name(PointVerdict verdict) {
    switch (verdict) {
        case PointVerdict::pass:
            return "pass";
        case PointVerdict::fail:
            return "fail";
        case PointVerdict::inconclusive:
            return "inconclusive";
        case PointVerdict::no_result:
            // There is no default label, so compilers can warn about an enumerator left out; this
            // last one returns below the switch.
            break;
    }
    return "no_result";
}

std::string_view verdict_name(Verdict verdict) {
    switch (verdict) {
        case Verdict::pass:
            return "pass";
        case Verdict::fail:
            return "fail";
        case Verdict::inconclusive:
            return "inconclusive";
        case Verdict::no_result:
            return "no_result";
        case Verdict::aborted:
            break;
    }
    return "aborted";
}

std::string clean_serial(std::string_view typed) {
    // Blanks inside the serial stay: " 12 34" with a line end after it becomes "12 34". A text of
    // nothing but blanks ends up empty.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!typed.empty() && blank(typed.front())) typed.remove_prefix(1);
    while (!typed.empty() && blank(typed.back())) typed.remove_suffix(1);
    return std::string(typed);
}

}  // namespace qvt::verify
