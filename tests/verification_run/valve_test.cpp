// The valve command: its argv reaches the program unchanged (on Windows through the quoting
// of its command line) whatever the locale, and a failure says which command and what
// happened.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "verification_run/valve.h"

namespace qvt::verify {
namespace {

TEST(Valve, WindowsCommandLinesQuoteWhatTheRuntimeWouldSplitOrUnescape) {
    struct Case {
        std::vector<std::string> argv;
        const char* line;
    };
    const Case cases[] = {
        {{"valve.exe", "open", "1200"}, "valve.exe open 1200"},
        {{"C:\\Program Files\\relay.exe", "close"}, "\"C:\\Program Files\\relay.exe\" close"},
        {{"a", ""}, "a \"\""},
        {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
        {{"dir with\\ends\\"}, "\"dir with\\ends\\\\\""},
        {{"x\\\\\"y"}, "\"x\\\\\\\\\\\"y\""},
        {{"plain\\path\\"}, "plain\\path\\"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windows_command_line(c.argv), c.line);
    }
}

#ifndef _WIN32
TEST(Valve, TheCommandGetsOpenWithTheFlowAndCloseAndItsFailureStopsWithTheReason) {
    const auto dir = std::filesystem::temp_directory_path() / "qvt-valve-test";
    std::filesystem::create_directories(dir);
    const std::string log = (dir / "log").string();
    const std::string script = (dir / "valve.sh").string();
    {
        std::ofstream s(script);
        s << "#!/bin/sh\necho \"$@\" >> \"$LOG_FILE\"\n[ \"$2\" != close ] || exit "
             "\"$CLOSE_STATUS\"\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::filesystem::remove(log);
    setenv("LOG_FILE", log.c_str(), 1);
    setenv("CLOSE_STATUS", "0", 1);
    CommandValve valve({script, "a b"});
    const std::pair<double, const char*> flows[] = {
        {1200, "1200"},     {312.5, "312.5"},
        {1800.5, "1800.5"}, {0.1, "0.1"},
        {2.0 / 3, "0.667"}, {2.0004, "2"},
        {1e6, "1000000"},   {12.3456, "12.346"},
        {0.0004, "0"},      {99999.999, "99999.999"},
    };
    std::string expected;
    for (const auto& [flow, text] : flows) {
        valve.open(flow);
        expected += std::string("a b open ") + text + "\n";
    }
    valve.close();
    std::ifstream in(log);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), expected + "a b close\n");

    setenv("CLOSE_STATUS", "3", 1);
    try {
        valve.close();
        ADD_FAILURE() << "a close that failed was taken";
    } catch (const ValveError& e) {
        EXPECT_NE(std::string(e.what()).find("a b close' failed: exit status 3"), std::string::npos)
            << e.what();
    }
    CommandValve missing({(dir / "no-such-valve").string()});
    EXPECT_THROW(missing.open(1), ValveError);
    std::filesystem::remove_all(dir);
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Qt sets the C locale from the desktop's; a Russian one writes "1800,5" with printf.
TEST(Valve, TheFlowKeepsItsPointUnderADecimalCommaLocale) {
    const std::string saved_locale = std::setlocale(LC_ALL, nullptr);
    const char* saved_path = std::getenv("LOCPATH");
    const std::optional<std::string> saved_locpath =
        saved_path ? std::optional<std::string>(saved_path) : std::nullopt;
    const auto restore = [&] {
        std::setlocale(LC_ALL, saved_locale.c_str());
        if (saved_locpath) {
            setenv("LOCPATH", saved_locpath->c_str(), 1);
        } else {
            unsetenv("LOCPATH");
        }
    };
    const std::string locale_dir = QVT_TEST_LOCALE_DIR;
    const std::string unavailable = file_text(locale_dir + "/unavailable.txt");
    if (!unavailable.empty()) {
        GTEST_SKIP() << "no ru_RU.UTF-8 to test under: " << unavailable;
    }
    setenv("LOCPATH", locale_dir.c_str(), 1);
    if (std::setlocale(LC_ALL, "ru_RU.UTF-8") == nullptr) {
        restore();
        GTEST_SKIP() << "no ru_RU.UTF-8 in " << locale_dir
                     << ": run the tests with ctest, whose make_translated_locale step makes it "
                        "(tests/make-test-locale.sh; needs the Debian package locales)";
    }
    char printed[32];
    std::snprintf(printed, sizeof printed, "%.1f", 1800.5);
    const std::string printed_text = printed;

    const auto dir = std::filesystem::temp_directory_path() / "qvt-valve-test-locale";
    std::filesystem::create_directories(dir);
    const auto log = dir / "log";
    const auto script = dir / "valve.sh";
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> '" << log.string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::filesystem::remove(log);
    std::string failure;
    try {
        CommandValve({script.string()}).open(1800.5);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    restore();
    ASSERT_EQ(printed_text, "1800,5") << "the locale gives no decimal comma";
    EXPECT_EQ(failure, "");
    EXPECT_EQ(file_text(log), "open 1800.5\n");
    std::filesystem::remove_all(dir);
}
#endif

}  // namespace
}  // namespace qvt::verify
