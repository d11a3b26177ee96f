#include "verification/model.h"

namespace qvt::verify {

std::string_view method_name(Method method) {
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
            break;
    }
    return "no result";
}

}  // namespace qvt::verify
