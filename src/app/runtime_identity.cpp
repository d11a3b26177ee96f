/*
 * Joins Qt's run-time version with a compiler name chosen by the preprocessor.
 */
#include "app/runtime_identity.h"

#include <QtGlobal>

namespace qvt {

namespace {

// Clang also defines __GNUC__, so testing that first would report it as GCC.
std::string compiler_identity() {
#if defined(__clang__)
    return "Clang " __clang_version__;
#elif defined(__GNUC__)
    return "GCC " __VERSION__;
#elif defined(_MSC_VER)
    return "MSVC " + std::to_string(_MSC_FULL_VER);
#else
    return "unknown compiler";
#endif
}

}  // namespace

std::string runtime_identity() {
    return std::string("Qt ") + qVersion() + " (" + compiler_identity() + ")";
}

}  // namespace qvt
