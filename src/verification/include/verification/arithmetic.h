// The arithmetic of a verification, as plain functions: a meter's error against the
// reference, its expanded uncertainty from the budget, the decision rules, the checks of a
// register and of the flow, and the verdict of a meter. docs/verification.md gives the model
// and worked numbers, which the tests hold the code to.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "verification/model.h"

namespace qvt::verify {

// A volume register steps in 0.01 L (service 101).
inline constexpr double kRegisterResolutionL = 0.01;
// A point's volume must let the registers' resolution alone take no more than this share
// of its MPE (expanded, both a meter under test and a reference meter).
inline constexpr double kResolutionShareOfMpe = 1.0 / 3.0;

// The expanded uncertainty (k = 2), in % of `volume_l`, that the resolution of two
// registers, each read at the start and the end, gives a volume.
double resolution_uncertainty_percent(double volume_l);

// The least volume at which the registers' resolution decides at `mpe_percent`:
// resolution_uncertainty_percent(volume) <= kResolutionShareOfMpe * mpe_percent.
double minimum_volume_l(double mpe_percent);

}  // namespace qvt::verify
