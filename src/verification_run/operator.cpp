#include "verification_run/operator.h"

#include <cstdio>

namespace qvt::verify {

void OperatorValve::open(double flow_l_h) {
    if (!person_.ask_open(flow_l_h, stop_)) throw ValveError("the valve was not opened: no answer");
}

void OperatorValve::close() {
    if (!person_.ask_close(stop_)) throw ValveError("the valve was not closed: no answer");
}

}  // namespace qvt::verify
