#include "verification/arithmetic.h"

#include <cmath>

namespace qvt::verify {

namespace {

// The standard uncertainty of a volume taken as the difference of two readings of a
// register that shows whole steps: each reading is off by up to one step, evenly, so the
// difference is triangular over +-1 step: step / sqrt(6).
double register_difference_u(double step) {
    return step / std::sqrt(6.0);
}

}  // namespace

double resolution_uncertainty_percent(double volume_l) {
    const double u = register_difference_u(kRegisterResolutionL);
    return 2 * std::sqrt(2 * u * u) / volume_l * 100;
}

double minimum_volume_l(double mpe_percent) {
    // resolution_uncertainty_percent falls as 1 / volume.
    return resolution_uncertainty_percent(1.0) / (kResolutionShareOfMpe * mpe_percent);
}

}  // namespace qvt::verify
