// A verification plan from its TOML file (docs/verification.md lists every key): read and
// checked whole before anything is sent to a meter.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "verification/model.h"

namespace qvt::verify {

// A plan that cannot be used. what() names the file, the line where there is one, the key and
// what it expects: "plan.toml:12: flow_l_h: expected a number above 0, got -3".
class PlanError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The plan in `text`; `source` is the name the messages give the file (the path as typed).
// Throws PlanError.
Plan parse_plan(std::string_view text, std::string_view source);

// The plan in the file at `path`; the messages name it as `path` is written. Throws PlanError,
// also when the file cannot be read (with the system's words for why).
Plan read_plan(const std::filesystem::path& path);

}  // namespace qvt::verify
