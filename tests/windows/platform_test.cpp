// What the tool finds and writes on Windows: the system's identity, and the log file with
// a backslash in its path and CRLF line endings, written through the C run-time of the
// Windows build. Runs under wine in the cross build, and natively on Windows.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <process.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "platform/os_error.h"
#include "output/log_file.h"
#include "platform/os_identity.h"

namespace qvt {
namespace {

namespace fs = std::filesystem;

TEST(WindowsIdentity, NamesWindowsAndItsRelease) {
    const OsIdentity os = current_os();
    EXPECT_EQ(os.system, "Windows");
    // "10", "11", or major.minor for the releases before them.
    ASSERT_FALSE(os.release.empty());
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(os.release.front()))) << os.release;
    EXPECT_TRUE(std::all_of(os.release.begin(), os.release.end(), [](char c) {
        return c == '.' || (c >= '0' && c <= '9');
    })) << os.release;
}

// The Windows that wine plays, as its prefix names it ("win10", ...); empty elsewhere.
std::string wine_windows_version() {
    char value[64] = {};
    DWORD size = sizeof value;
    if (::RegGetValueA(HKEY_CURRENT_USER, "Software\\Wine", "Version", RRF_RT_REG_SZ, nullptr,
                       value, &size) != ERROR_SUCCESS) {
        return "";
    }
    return value;
}

TEST(WindowsIdentity, UnderWineTheReleaseIsTheOneWinePlays) {
    // Major 10 is "10" (or "11" from build 22000 on); before it, major.minor.
    const std::map<std::string, std::string> releases = {
        {"win10", "10"}, {"win81", "6.3"}, {"win8", "6.2"}, {"win7", "6.1"}};
    const auto played = releases.find(wine_windows_version());
    if (played == releases.end()) {
        GTEST_SKIP() << "not under wine, or a version this test does not know";
    }
    EXPECT_EQ(current_os().release, played->second);
}

std::tm fixed_time() {
    std::tm time{};
    time.tm_year = 2024 - 1900;
    time.tm_mon = 0;
    time.tm_mday = 2;
    time.tm_hour = 13;
    time.tm_min = 4;
    time.tm_sec = 5;
    return time;
}

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each test works in a fresh directory of its own, as the program does in its working
// directory.
class WindowsLogFile : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               (std::string("qvt-windows-") + info->name() + "-" + std::to_string(_getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        previous_ = fs::current_path();
        fs::current_path(dir_);
    }
    void TearDown() override {
        fs::current_path(previous_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    fs::path dir_;
    fs::path previous_;
};

TEST_F(WindowsLogFile, NativeConventionsAreBackslashAndCrlf) {
    const FileConventions native = native_file_conventions();
    EXPECT_EQ(native.path_separator, '\\');
    EXPECT_EQ(native.line_ending, "\r\n");
}

TEST_F(WindowsLogFile, PathHasABackslashAndEveryLineEndsInCrlf) {
    LogFile log([] { return fixed_time(); });
    log.create("Windows", "10");
    EXPECT_EQ(log.path(), "logs\\tarvemo_qvt_20240102_130405.log");

    log.write_entry("Лог-файл создан: " + log.path());
    log.write_entry("\n--- Отправка запроса сервиса 100 ---");
    log.write_entry("two\r\nlines");
    log.write_entry("");

    // Read back through the directory the tool created, by a path built independently.
    const std::string expected =
        "Tarvemo QVT Stream Log - 2024-01-02 13:04:05\r\n"
        "ОС: Windows 10\r\n" +
        std::string(50, '=') +
        "\r\n"
        "[2024-01-02 13:04:05] Лог-файл создан: logs\\tarvemo_qvt_20240102_130405.log\r\n"
        "[2024-01-02 13:04:05] \r\n"
        "--- Отправка запроса сервиса 100 ---\r\n"
        "[2024-01-02 13:04:05] two\r\n"
        "lines\r\n"
        "[2024-01-02 13:04:05] \r\n";
    EXPECT_EQ(read_bytes(dir_ / "logs" / "tarvemo_qvt_20240102_130405.log"), expected);
}

TEST_F(WindowsLogFile, HeaderNamesTheSystemFoundAtStartUp) {
    const OsIdentity os = current_os();
    LogFile log([] { return fixed_time(); });
    log.create(os.system, os.release);
    const std::string text = read_bytes(dir_ / "logs" / "tarvemo_qvt_20240102_130405.log");
    EXPECT_NE(text.find("\r\nОС: Windows " + os.release + "\r\n"), std::string::npos) << text;
}

TEST_F(WindowsLogFile, SecondRunInTheSameSecondAppends) {
    LogFile first([] { return fixed_time(); });
    first.create("Windows", "10");
    first.write_entry("first run");
    LogFile second([] { return fixed_time(); });
    second.create("Windows", "10");

    // The first run's header and entry stay; the second header follows them.
    const std::string text = read_bytes(dir_ / "logs" / "tarvemo_qvt_20240102_130405.log");
    const std::string header = "Tarvemo QVT Stream Log - 2024-01-02 13:04:05\r\n";
    const std::size_t entry = text.find("] first run\r\n");
    ASSERT_NE(entry, std::string::npos) << text;
    EXPECT_EQ(text.find(header), 0u);
    EXPECT_GT(text.rfind(header), entry);
}

TEST_F(WindowsLogFile, AFileNamedLogsInTheWayIsAFailureThatNamesThePath) {
    std::ofstream("logs") << "not a directory";
    LogFile log([] { return fixed_time(); });
    try {
        log.create("Windows", "10");
        FAIL() << "created a log file under a plain file";
    } catch (const LogError& error) {
        const std::string text = error.what();
        const std::string start =
            "Не удалось создать лог-файл logs\\tarvemo_qvt_20240102_130405.log: ";
        EXPECT_EQ(text.rfind(start, 0), 0u) << text;
        EXPECT_GT(text.size(), start.size()) << "no reason given";
    }
}

std::string env_value(const char* name) {
    char value[256] = {};
    const DWORD n = ::GetEnvironmentVariableA(name, value, sizeof value);
    return n > 0 && n < sizeof value ? std::string(value, n) : std::string();
}

// The system's words for a failure, in the language the user's Windows speaks.
std::string users_language_text(DWORD code) {
    wchar_t buffer[512] = {};
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, buffer, 512, nullptr);
    std::string utf8(4 * n + 1, '\0');
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), utf8.data(),
                                           static_cast<int>(utf8.size()), nullptr, nullptr);
    utf8.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    return utf8;
}

// Logs read the same on every machine: the system's texts are English on a Russian Windows
// too. windows-tests.sh runs this once more with wine in Russian (LANG=ru_RU.UTF-8), where
// the user's language gives other words.
TEST(WindowsErrorText, EnglishWhateverTheUsersLanguage) {
    const bool russian = PRIMARYLANGID(::GetUserDefaultUILanguage()) == LANG_RUSSIAN;
    if (!env_value("QVT_TEST_EXPECT_RUSSIAN").empty() && !russian) {
        GTEST_SKIP() << "Windows does not speak Russian in this run: wine takes its language "
                        "from LANG=ru_RU.UTF-8 only where that locale exists (the ctest step "
                        "make_translated_locale makes it in the build tree)";
    }
    for (const DWORD code : {DWORD{ERROR_ACCESS_DENIED}, DWORD{ERROR_FILE_NOT_FOUND}}) {
        const std::string text = win32_error_text(code);
        ASSERT_FALSE(text.empty());
        EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](unsigned char c) {
            return c >= 0x20 && c < 0x7f;
        })) << text;
        if (russian) {
            EXPECT_NE(users_language_text(code).substr(0, text.size()), text);
        }
    }
}

}  // namespace
}  // namespace qvt
