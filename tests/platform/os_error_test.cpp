// The system's failure texts read the same on every machine: English, whatever language
// the process locale is in.
#include "platform/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>

#include "support/translated_locale.h"

namespace qvt {
namespace {

void expect_english_texts() {
    EXPECT_EQ(errno_text(EACCES), "Permission denied");
    EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
    EXPECT_EQ(errno_text(EIO), "Input/output error");
    EXPECT_EQ(error_code_text(std::error_code(ENOTDIR, std::system_category())), "Not a directory");
    EXPECT_EQ(error_code_text(std::make_error_code(std::errc::permission_denied)),
              "Permission denied");
    // The standard library's own failures (threads, locks) keep their prefix, if any.
    EXPECT_EQ(exception_text(std::system_error(EAGAIN, std::generic_category())),
              "Resource temporarily unavailable");
    EXPECT_EQ(exception_text(std::system_error(EACCES, std::system_category(), "open logs")),
              "open logs: Permission denied");
    EXPECT_EQ(exception_text(std::runtime_error("Порт закрыт")), "Порт закрыт");
}

TEST(OsErrorText, EnglishInTheCLocale) {
    expect_english_texts();
}

TEST(OsErrorText, EnglishUnderARussianLocale) {
    test::TranslatedLocale russian;
    if (!russian.unavailable().empty()) GTEST_SKIP() << russian.unavailable();
    // What the locale gives by itself, so the test shows it would catch a translated text.
    EXPECT_NE(std::system_category().message(EACCES), "Permission denied");
    expect_english_texts();
}

}  // namespace
}  // namespace qvt
