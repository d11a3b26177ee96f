// Where a user's results store is when no file is named: the system's place for a user's
// application data.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace qvt::results {

// An environment variable's value, or nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The default store file (UTF-8): on Windows %LOCALAPPDATA%\tarvemo-qvt-stream\results.sqlite;
// elsewhere $XDG_DATA_HOME/tarvemo-qvt-stream/results.sqlite, or ~/.local/share/... when
// XDG_DATA_HOME is unset, empty or not absolute (as the XDG rules say). nullopt when the
// variables it needs (LOCALAPPDATA; HOME) are missing or not absolute.
std::optional<std::string> default_results_path(const EnvironmentLookup& environment);
// The same from this process's environment.
std::optional<std::string> default_results_path();

// Whether `path` is the user's default store, default_results_path() as it is written: the one
// store whose missing folders an opening makes (Folders::MakeMissing), however it was named.
bool is_default_results_path(const std::string& path);

}  // namespace qvt::results
