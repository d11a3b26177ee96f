#include "verification_run/operator.h"

#include <cstdio>

namespace qvt::verify {

void OperatorValve::open(double flow_l_h) {
    if (!person_.ask_open(flow_l_h, stop_)) throw ValveError("the valve was not opened: no answer");
}

void OperatorValve::close() {
    if (!person_.ask_close(stop_)) throw ValveError("the valve was not closed: no answer");
}

bool OperatorValve::close_after_fault(double) {
    // Nobody waits for the operator after a stop: told to close it, they may not have.
    person_.ask_close(stop_);
    return false;
}

}  // namespace qvt::verify
