#include "verification_run/operator.h"

#include <stop_token>
#include <utility>

namespace qvt::verify {

namespace {

ValveError no_answer(const char* action) {
    ValveFailure f;
    f.kind = ValveFailure::Kind::no_answer;
    f.action = action;
    return ValveError(std::move(f));
}

}  // namespace

void OperatorValve::open(double flow_l_h) {
    if (!person_.ask_open(flow_l_h, stop_)) throw no_answer("open");
}

void OperatorValve::close() {
    if (!person_.ask_close(stop_)) throw no_answer("close");
}

bool OperatorValve::close_after_fault(double) {
    // Asked with a stop already requested, the operator is only told, and nobody waits: the
    // run is ending, and an answer may never come. So nobody has said the valve is closed.
    std::stop_source ending;
    ending.request_stop();
    try {
        person_.ask_close(ending.get_token());
    } catch (...) {
    }
    return false;
}

}  // namespace qvt::verify
