/*
 * Works out where the results database lies by default, from environment variables alone; it
 * neither creates nor looks for the file. The overload taking a lookup holds the platform rules,
 * the one without arguments feeds it the process environment, and is_default_results_path compares
 * against that answer. Without an absolute base folder there is no default.
 */
#include "results_store/default_location.h"

#include <cstdlib>

#ifdef _WIN32
#include <cwchar>

#include "platform/text_conversion.h"
#endif

namespace qvt::results {

namespace {

constexpr const char* kFolder = "tarvemo-qvt-stream";
constexpr const char* kFile = "results.sqlite";

#ifdef _WIN32
// "C:\..." or "\\server\...".
bool is_absolute(const std::string& path) {
    return (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/')) ||
           path.rfind("\\\\", 0) == 0;
}
#else
bool is_absolute(const std::string& path) {
    return !path.empty() && path.front() == '/';
}
#endif

// Keeps the join to one separator: "C:\" becomes "C:", then "C:\tarvemo-qvt-stream". The size test
// keeps a lone "/" from becoming empty.
std::string without_trailing_separators(std::string path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    return path;
}

}  // namespace

std::optional<std::string> default_results_path(const EnvironmentLookup& environment) {
#ifdef _WIN32
    const auto local = environment("LOCALAPPDATA");
    if (!local || !is_absolute(*local)) return std::nullopt;
    return without_trailing_separators(*local) + "\\" + kFolder + "\\" + kFile;
#else
    // An unset, empty or relative value falls through to HOME.
    if (const auto data = environment("XDG_DATA_HOME"); data && is_absolute(*data))
        return without_trailing_separators(*data) + "/" + kFolder + "/" + kFile;
    const auto home = environment("HOME");
    if (!home || !is_absolute(*home)) return std::nullopt;
    return without_trailing_separators(*home) + "/.local/share/" + kFolder + "/" + kFile;
#endif
}

std::optional<std::string> default_results_path() {
    return default_results_path([](const char* name) -> std::optional<std::string> {
#ifdef _WIN32
        // The wide environment: a user name outside the ANSI code page stays whole.
        const auto wide_name = to_wide(name);
        if (!wide_name) return std::nullopt;
        const wchar_t* value = _wgetenv(wide_name->c_str());
        if (!value) return std::nullopt;
        return to_utf8(value);
#else
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        // Copied at once, since later changes to the environment may invalidate getenv's pointer.
        return std::string(value);
#endif
    });
}

bool is_default_results_path(const std::string& path) {
    const auto place = default_results_path();
    // An exact text comparison: another spelling of the same file does not match.
    return place && *place == path;
}

}  // namespace qvt::results
