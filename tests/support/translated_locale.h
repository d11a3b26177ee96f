// Puts the process in a Russian locale for the length of one test, as the window's toolkit
// does at start-up on a Russian desktop (setlocale from LANG), so a test sees what the
// system's texts become there. The locale is made by the ctest step make_translated_locale
// (make-test-locale.sh, with localedef into the build tree: nothing on the machine changes);
// QVT_TEST_LOCALE_DIR names that directory. Where it could not be made, or glibc has no
// Russian messages to show, unavailable() says why and the test skips with that reason.
#pragma once

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace qvt::test {

class TranslatedLocale {
  public:
    static constexpr const char* kName = "ru_RU.UTF-8";

    TranslatedLocale() {
        saved_locale_ = std::setlocale(LC_ALL, nullptr);
        if (const char* path = std::getenv("LOCPATH")) saved_locpath_ = path;
#ifdef QVT_TEST_LOCALE_DIR
        const std::string dir = QVT_TEST_LOCALE_DIR;
        std::ifstream reason(dir + "/unavailable.txt");
        if (reason) {
            unavailable_ = std::string(std::istreambuf_iterator<char>(reason), {});
            return;
        }
        ::setenv("LOCPATH", dir.c_str(), 1);
#endif
        if (std::setlocale(LC_ALL, kName) == nullptr) {
            unavailable_ = std::string("no ") + kName +
                           " locale: run the tests with ctest, whose make_translated_locale "
                           "step makes it (needs the Debian package locales)";
            restore();
            return;
        }
        if (std::string(std::strerror(EACCES)) == "Permission denied") {
            unavailable_ = std::string(kName) +
                           " is there but the C library's Russian messages are not (Debian "
                           "package libc-l10n), or LANGUAGE overrides them";
            restore();
        }
    }
    ~TranslatedLocale() {
        if (unavailable_.empty()) restore();
    }
    TranslatedLocale(const TranslatedLocale&) = delete;
    TranslatedLocale& operator=(const TranslatedLocale&) = delete;

    // Empty when the locale is in force, else why it is not.
    const std::string& unavailable() const {
        return unavailable_;
    }

  private:
    void restore() {
        std::setlocale(LC_ALL, saved_locale_.c_str());
        if (saved_locpath_)
            ::setenv("LOCPATH", saved_locpath_->c_str(), 1);
        else
            ::unsetenv("LOCPATH");
    }

    std::string saved_locale_;
    std::optional<std::string> saved_locpath_;
    std::string unavailable_;
};

}  // namespace qvt::test
