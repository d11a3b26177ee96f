/*
 * Checks that os_kind() ignores letter case but otherwise needs the whole name, and that the name
 * current_os() reports maps to the platform the test was built for.
 */
#include "platform/os_identity.h"

#include <gtest/gtest.h>

namespace qvt {
namespace {

TEST(OsKind, TheSystemsNameInLowerCaseDecides) {
    struct Case {
        const char* system;
        OsKind kind;
    };
    // A trailing space or a "GNU/" prefix is enough to give Other, as is an empty name.
    const Case cases[] = {
        {"Linux", OsKind::Linux},     {"LINUX", OsKind::Linux},     {"Windows", OsKind::Windows},
        {"windows", OsKind::Windows}, {"Darwin", OsKind::Other},    {"", OsKind::Other},
        {"Linux ", OsKind::Other},    {"GNU/Linux", OsKind::Other},
    };
    for (const Case& c : cases) EXPECT_EQ(os_kind(c.system), c.kind) << '"' << c.system << '"';
}

TEST(OsKind, TheRunningSystemIsTheOneBuiltFor) {
#ifdef _WIN32
    EXPECT_EQ(os_kind(current_os().system), OsKind::Windows);
#elif defined(__linux__)
    EXPECT_EQ(os_kind(current_os().system), OsKind::Linux);
#else
    GTEST_SKIP() << "neither Linux nor Windows: no kind to expect";
#endif
}

}  // namespace
}  // namespace qvt
