// The valve command: its argv reaches the program unchanged (on Windows through the quoting
// of its command line), and a failure says which command and what happened.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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
    valve.open(1200);
    valve.open(312.5);
    valve.close();
    std::ifstream in(log);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "a b open 1200\na b open 312.5\na b close\n");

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
#endif

}  // namespace
}  // namespace qvt::verify
