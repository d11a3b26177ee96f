/*
 * Runs LogFile and its text helpers against a real file system and compares exact bytes, paths and
 * error texts. The fixture moves the process into a temporary directory, because the log's path is
 * relative to the working directory. Time comes from a scripted queue that the clock given to
 * LogFile empties from the front, so a reading too many fails the test. Failures are provoked with
 * real obstacles such as a file in the way, missing permissions or a full device, and a forked
 * child takes the changes that the test process must not keep.
 */
#include "output/log_file.h"
#include "support/translated_locale.h"

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace qvt {
namespace {

namespace fs = std::filesystem;

// std::tm counts years from 1900 and months from 0, so at(2024, 3, 5, ...) stores 124 and 2. The
// weekday, day of the year and daylight-saving flag stay zero and do not match the date, so format
// only the fields set here.
std::tm at(int year, int month, int day, int hour, int minute, int second) {
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    time.tm_sec = second;
    return time;
}

// Binary mode keeps carriage returns visible to the comparisons. A file that cannot be opened
// reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held. The temporary stream is destroyed at the end of the statement,
// so the text has reached the file before the caller goes on.
void write_file(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The text follows the process's locale, so a test that switches the locale has to spell out its
// expected reason instead of calling this.
std::string os_reason(int error) {
    return std::system_category().message(error);
}

const std::string kRule(50, '=');

// --- pure formatting ---

TEST(LogFormat, TimePatternsArePaddedAndUseTheTwentyFourHourClock) {
    struct Case {
        std::tm time;
        const char* name;
        const char* stamp;
    };
    const Case cases[] = {
        {at(2024, 3, 5, 7, 8, 9), "tarvemo_qvt_20240305_070809.log", "2024-03-05 07:08:09"},
        {at(1999, 12, 31, 23, 59, 59), "tarvemo_qvt_19991231_235959.log", "1999-12-31 23:59:59"},
        {at(2030, 1, 1, 0, 0, 0), "tarvemo_qvt_20300101_000000.log", "2030-01-01 00:00:00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(log_file_name(c.time), c.name);
        EXPECT_EQ(format_time(c.time, "%Y-%m-%d %H:%M:%S"), c.stamp);
    }
}

// Only LF and CRLF count as breaks, and each is replaced by itself: "a\n\r\nb" holds two breaks,
// so it becomes "a\r\n\r\nb" with the empty line kept.
TEST(LogFormat, EveryLineBreakBecomesTheGivenLineEnding) {
    struct Case {
        const char* text;
        const char* ending;
        const char* written;
    };
    const Case cases[] = {
        {"", "\r\n", ""},
        {"a\nb", "\r\n", "a\r\nb"},
        {"a\r\nb", "\r\n", "a\r\nb"},  // already CRLF: one break, not two
        {"a\r\nb", "\n", "a\nb"},
        {"\n--- x ---", "\r\n", "\r\n--- x ---"},
        {"a\n\nb\n", "\r\n", "a\r\n\r\nb\r\n"},
        {"a\n\r\nb", "\r\n", "a\r\n\r\nb"},
        {"a\rb\r", "\r\n", "a\rb\r"},  // a lone carriage return is no line break
        {"ОС\nЛог", "\r\n", "ОС\r\nЛог"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(with_line_endings(c.text, c.ending), c.written) << "text: " << c.text;
    }
}

// --- the file itself, each test in a fresh working directory ---

class LogFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        original_ = fs::current_path();
        // mkdtemp() overwrites the six X characters in place, so it needs a writable buffer, and
        // afterwards the same string holds the real directory name.
        std::string pattern = (fs::temp_directory_path() / "qvt_log_test_XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        directory_ = pattern;
        fs::current_path(directory_);
    }

    // Leaves the directory before deleting it. The owner's permissions are added back first,
    // because a test may have made the directory read-only and entries cannot be removed from such
    // a directory without root. Errors go into a code that is dropped, so cleaning up does not
    // throw.
    void TearDown() override {
        fs::current_path(original_);
        std::error_code ignored;
        fs::permissions(directory_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(directory_, ignored);
    }

    // A clock that gives the scripted readings in order; reading it more often fails.
    LocalClock clock() {
        // The lambda looks at the fixture's queue on each call, so several LogFile objects made in
        // one test draw from the same readings in the order they ask.
        return [this] {
            if (readings_.empty()) {
                ADD_FAILURE() << "the clock was read more often than scripted";
                // Calling front() on an empty deque is undefined, so a zeroed time is returned and
                // the test runs on with its failure recorded.
                return std::tm{};
            }
            std::tm next = readings_.front();
            readings_.pop_front();
            return next;
        };
    }

    // The exact bytes create() is expected to write. The system line is fixed, so a test that
    // compares against it must pass "Linux" and "6.1.0-18-amd64" to create().
    static std::string header(const char* stamp, const char* eol = "\n") {
        return std::string("Tarvemo QVT Stream Log - ") + stamp + eol + "ОС: Linux 6.1.0-18-amd64" +
               eol + kRule + eol;
    }

    fs::path original_;
    fs::path directory_;
    // A successful create() takes two readings, first for the file name and then for the header,
    // and each write_entry() after it takes one.
    std::deque<std::tm> readings_;
};

TEST_F(LogFileTest, CreateNamesTheFileByTheClockAndWritesTheHeaderWithAFreshReading) {
    // The readings differ by a second to tell their uses apart: 07:08:09 must appear in the name
    // and 07:08:10 in the header.
    readings_ = {at(2024, 3, 5, 7, 8, 9), at(2024, 3, 5, 7, 8, 10)};
    LogFile log(clock());
    log.create("Linux", "6.1.0-18-amd64");

    EXPECT_EQ(log.path(), "logs/tarvemo_qvt_20240305_070809.log");
    EXPECT_TRUE(fs::is_directory("logs"));
    // Exact bytes: UTF-8 without a byte-order mark, line feeds only.
    EXPECT_EQ(read_file(log.path()), header("2024-03-05 07:08:10"));
    // Together with the clock's own check for extra readings, this pins create() to exactly two.
    EXPECT_TRUE(readings_.empty());
}

TEST_F(LogFileTest, EntriesCarryTheirOwnTimeAndOnlyTheFirstLineIsStamped) {
    // Two readings for create() and one for each of the five entries.
    readings_ = {at(2024, 3, 5, 7, 8, 9),  at(2024, 3, 5, 7, 8, 9),  at(2024, 3, 5, 7, 8, 10),
                 at(2024, 3, 5, 7, 8, 11), at(2024, 3, 5, 7, 8, 12), at(2024, 3, 5, 7, 8, 13),
                 at(2024, 3, 5, 7, 8, 14)};
    LogFile log(clock());
    log.create("Linux", "6.1.0-18-amd64");
    log.write_entry("Лог-файл создан: " + log.path());
    log.write_entry("\n--- Отправка запроса сервиса 100 ---");
    log.write_entry("PC -> ZV: 01 01 01 01 64 68");
    // Mixed breaks inside one entry come out as the file's own line ending, and the continuation
    // lines get no stamp.
    log.write_entry("Строка 1\nСтрока 2\r\nСтрока 3");
    log.write_entry("");

    EXPECT_EQ(read_file(log.path()),
              header("2024-03-05 07:08:09") +
                  "[2024-03-05 07:08:10] Лог-файл создан: logs/tarvemo_qvt_20240305_070809.log\n"
                  "[2024-03-05 07:08:11] \n"
                  "--- Отправка запроса сервиса 100 ---\n"
                  "[2024-03-05 07:08:12] PC -> ZV: 01 01 01 01 64 68\n"
                  "[2024-03-05 07:08:13] Строка 1\nСтрока 2\nСтрока 3\n"
                  "[2024-03-05 07:08:14] \n");
}

TEST_F(LogFileTest, WindowsLineEndingsAreWrittenAsCarriageReturnAndLineFeed) {
    readings_ = {at(2024, 3, 5, 7, 8, 9), at(2024, 3, 5, 7, 8, 9), at(2024, 3, 5, 7, 8, 10)};
    // Windows' line ending with this system's separator, so the file lands in "logs".
    LogFile log(clock(), FileConventions{'/', "\r\n"});
    log.create("Linux", "6.1.0-18-amd64");
    // The breaks inside the entry and the one that ends it must all become CRLF, just as in the
    // header.
    log.write_entry("\n--- Отправка запроса сервиса 100 ---\nзанято");

    EXPECT_EQ(read_file("logs/tarvemo_qvt_20240305_070809.log"),
              header("2024-03-05 07:08:09", "\r\n") +
                  "[2024-03-05 07:08:10] \r\n--- Отправка запроса сервиса 100 ---\r\nзанято\r\n");
}

TEST_F(LogFileTest, WindowsPathJoinsWithABackslash) {
    readings_ = {at(2024, 3, 5, 7, 8, 9), at(2024, 3, 5, 7, 8, 9)};
    LogFile log(clock(), FileConventions{'\\', "\r\n"});
    // On this system the backslash is an ordinary character of a file name; only the
    // path's text is of interest here.
    log.create("Windows", "10");
    EXPECT_EQ(log.path(), "logs\\tarvemo_qvt_20240305_070809.log");
}

TEST_F(LogFileTest, EntryBeforeCreateWritesNothing) {
    LogFile log(clock());  // no readings: the clock must not be read either
    log.write_entry("COM-порты не обнаружены");
    EXPECT_TRUE(log.path().empty());
    EXPECT_FALSE(fs::exists("logs"));
    // Also catches a file created under some other name or outside "logs".
    EXPECT_TRUE(fs::is_empty("."));
}

TEST_F(LogFileTest, ExistingLogsDirectoryIsUsedUnchanged) {
    fs::create_directory("logs");
    write_file("logs/tarvemo_qvt_20240101_000000.log", "an earlier run\n");
    readings_ = {at(2024, 3, 5, 7, 8, 9), at(2024, 3, 5, 7, 8, 9)};
    LogFile log(clock());
    log.create("Linux", "6.1.0-18-amd64");

    EXPECT_EQ(read_file("logs/tarvemo_qvt_20240101_000000.log"), "an earlier run\n");
    EXPECT_EQ(read_file(log.path()), header("2024-03-05 07:08:09"));
}

// The obstacle shows up when the log file is opened, not when the directory is made, so the
// message names the log file and the reason is ENOTDIR.
TEST_F(LogFileTest, FileNamedLogsInTheWayFailsNamingTheLogFile) {
    write_file("logs", "not a directory");
    readings_ = {at(2024, 3, 5, 7, 8, 9), at(2024, 3, 5, 7, 8, 9)};
    LogFile log(clock());
    try {
        log.create("Linux", "6.1.0-18-amd64");
        FAIL() << "create() succeeded with a file named logs in the way";
    } catch (const LogError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Не удалось создать лог-файл logs/tarvemo_qvt_20240305_070809.log: " +
                      os_reason(ENOTDIR));
    }
    // The path is set before the file is opened.
    EXPECT_EQ(log.path(), "logs/tarvemo_qvt_20240305_070809.log");
    EXPECT_EQ(read_file("logs"), "not a directory");
}

TEST_F(LogFileTest, CreateFailureIsEnglishUnderARussianLocale) {
    test::TranslatedLocale russian;
    if (!russian.unavailable().empty()) GTEST_SKIP() << russian.unavailable();
    write_file("logs", "not a directory");
    // This clock can be read any number of times, so the test depends only on the error text.
    LogFile log([] { return at(2024, 3, 5, 7, 8, 9); });
    try {
        log.create("Linux", "6.1.0-18-amd64");
        FAIL() << "create() succeeded with a file named logs in the way";
    } catch (const LogError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Не удалось создать лог-файл logs/tarvemo_qvt_20240305_070809.log: "
                  "Not a directory");
    }
}

// Runs create() in the current working directory and describes its outcome.
std::string create_outcome() {
    // Returns the outcome as text instead of asserting, because it also runs in a forked child,
    // whose test failures would not reach the parent.
    LogFile log([] { return at(2024, 3, 5, 7, 8, 9); });
    try {
        log.create("Linux", "6.1.0-18-amd64");
    } catch (const LogError& error) {
        return error.what();
    }
    return "no failure";
}

TEST_F(LogFileTest, ReadOnlyWorkingDirectoryFailsToCreateLogs) {
    // Replaces the mode with 0555: "logs" can still be looked up here, but nothing can be created.
    fs::permissions(".", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read |
                             fs::perms::others_exec);
    const std::string expected = "Не удалось создать каталог logs: " + os_reason(EACCES);
    if (geteuid() != 0) {
        EXPECT_EQ(create_outcome(), expected);
        EXPECT_FALSE(fs::exists("logs"));
        return;
    }

    // Root passes any permission bits, so the attempt is made by a child that has given up
    // root for the unprivileged "nobody" (the working directory stays root's, read-only).
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0) << std::strerror(errno);
    const pid_t child = fork();
    ASSERT_NE(child, -1) << std::strerror(errno);
    if (child == 0) {
        close(pipe_ends[0]);
        std::string report;
        // The order matters: once the user ID is given up, the process may no longer change its
        // groups. A failure is reported as a skip, since the check would mean nothing as root.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
            report = std::string("skip: cannot drop root: ") + std::strerror(errno);
        } else {
            report = create_outcome();
        }
        const ssize_t written = write(pipe_ends[1], report.data(), report.size());
        // _exit() ends the child without returning into the test framework, so it neither runs
        // TearDown() on the shared directory nor prints results of its own.
        _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    // The parent must drop its copy of the write end, or read() would never see the end of the
    // data and the loop below would hang.
    close(pipe_ends[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
    close(pipe_ends[0]);
    int status = 0;
    // Waiting comes after the pipe is drained, so the child cannot be stuck on a full pipe while
    // the parent waits for it.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

    if (report.rfind("skip:", 0) == 0) GTEST_SKIP() << report;
    EXPECT_EQ(report, expected);
    EXPECT_FALSE(fs::exists("logs"));
}

// The entry reappears under the same path, so write_entry() must open the file by name each time;
// a handle kept open would go on writing to the deleted file. Only create() writes a header.
TEST_F(LogFileTest, DeletedLogFileIsRecreatedWithoutHeader) {
    readings_ = {at(2024, 3, 5, 7, 8, 9), at(2024, 3, 5, 7, 8, 9), at(2024, 3, 5, 7, 8, 10),
                 at(2024, 3, 5, 7, 8, 11)};
    LogFile log(clock());
    log.create("Linux", "6.1.0-18-amd64");
    log.write_entry("before");
    ASSERT_TRUE(fs::remove(log.path()));
    log.write_entry("after");
    EXPECT_EQ(read_file(log.path()), "[2024-03-05 07:08:11] after\n");
}

// Unlike create(), write_entry() does not make the directory, so opening the file fails with
// ENOENT.
TEST_F(LogFileTest, DeletedLogsDirectoryMakesTheEntryFailAndIsNotRecreated) {
    readings_ = {at(2024, 3, 5, 7, 8, 9), at(2024, 3, 5, 7, 8, 9), at(2024, 3, 5, 7, 8, 10)};
    LogFile log(clock());
    log.create("Linux", "6.1.0-18-amd64");
    fs::remove_all("logs");
    try {
        log.write_entry("lost");
        FAIL() << "write_entry() succeeded without a logs directory";
    } catch (const LogError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Не удалось записать в лог-файл logs/tarvemo_qvt_20240305_070809.log: " +
                      os_reason(ENOENT));
    }
    EXPECT_FALSE(fs::exists("logs"));
}

// Names are exact to the second, so both runs get the same one. The second create() must append
// its header after the first run's entries, not truncate the file.
TEST_F(LogFileTest, TwoRunsInOneSecondShareTheFileAndLoseNothing) {
    readings_ = {at(2024, 3, 5, 7, 8, 9), at(2024, 3, 5, 7, 8, 9), at(2024, 3, 5, 7, 8, 9),
                 at(2024, 3, 5, 7, 8, 9), at(2024, 3, 5, 7, 8, 9), at(2024, 3, 5, 7, 8, 10)};
    LogFile first(clock());
    first.create("Linux", "6.1.0-18-amd64");
    first.write_entry("первый запуск");
    LogFile second(clock());
    second.create("Linux", "6.1.0-18-amd64");
    second.write_entry("второй запуск");

    EXPECT_EQ(first.path(), second.path());
    EXPECT_EQ(read_file(first.path()),
              header("2024-03-05 07:08:09") + "[2024-03-05 07:08:09] первый запуск\n" +
                  header("2024-03-05 07:08:09") + "[2024-03-05 07:08:10] второй запуск\n");
    EXPECT_EQ(std::distance(fs::directory_iterator("logs"), fs::directory_iterator()), 1);
}

// --- a full disk, with /dev/full standing in for the log file ---

std::size_t open_descriptors() {
    // The count includes the descriptor the iterator itself uses to list the directory, so it is
    // useful only for comparison with another count taken here.
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

class FullDiskTest : public LogFileTest {
  protected:
    void SetUp() override {
        LogFileTest::SetUp();
        if (!fs::exists("/dev/full") || !fs::exists("/proc/self/fd")) {
            GTEST_SKIP() << "needs /dev/full and /proc/self/fd";
        }
        // Made in advance so that a test can place its link in "logs" before create() runs.
        fs::create_directory("logs");
    }

    // Opening /dev/full succeeds and writing to it fails with ENOSPC, so the error arises after
    // the file is open. Removing a path that does not exist is no error, so this works before
    // create() as well as after it.
    static void fill_disk_at(const std::string& path) {
        fs::remove(path);
        fs::create_symlink("/dev/full", path);
    }
};

TEST_F(FullDiskTest, HeaderThatCannotBeWrittenFailsAndClosesTheFile) {
    fill_disk_at("logs/tarvemo_qvt_20240305_070809.log");
    readings_ = {at(2024, 3, 5, 7, 8, 9), at(2024, 3, 5, 7, 8, 9)};
    LogFile log(clock());
    const std::size_t descriptors = open_descriptors();
    try {
        log.create("Linux", "6.1.0-18-amd64");
        FAIL() << "create() succeeded on a full disk";
    } catch (const LogError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Не удалось создать лог-файл logs/tarvemo_qvt_20240305_070809.log: " +
                      os_reason(ENOSPC));
    }
    // An equal count shows that the error path left no descriptor open.
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(FullDiskTest, EntryThatCannotBeWrittenFailsAndClosesTheFile) {
    readings_ = {at(2024, 3, 5, 7, 8, 9), at(2024, 3, 5, 7, 8, 9), at(2024, 3, 5, 7, 8, 10),
                 at(2024, 3, 5, 7, 8, 11)};
    LogFile log(clock());
    log.create("Linux", "6.1.0-18-amd64");
    fill_disk_at(log.path());
    const std::size_t descriptors = open_descriptors();
    // The second message checks that a failed entry leaves the object usable: it tries again and
    // fails with the same text.
    for (const char* message : {"one", "two"}) {
        try {
            log.write_entry(message);
            ADD_FAILURE() << "write_entry() succeeded on a full disk";
        } catch (const LogError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Не удалось записать в лог-файл logs/tarvemo_qvt_20240305_070809.log: " +
                          os_reason(ENOSPC));
        }
    }
    EXPECT_EQ(open_descriptors(), descriptors);
}

// A disk that fills in the middle of an entry (a file-size limit stands in for it): the
// part that was written is cut back, so the entry after the disk has room again starts on
// a line of its own and no earlier entry is touched.
TEST_F(FullDiskTest, AnEntryCutShortByAFullDiskLeavesNoTornLine) {
    readings_ = {at(2024, 3, 5, 7, 8, 9), at(2024, 3, 5, 7, 8, 9), at(2024, 3, 5, 7, 8, 10),
                 at(2024, 3, 5, 7, 8, 11), at(2024, 3, 5, 7, 8, 12)};
    LogFile log(clock());
    log.create("Linux", "6.1.0-18-amd64");
    log.write_entry("first");
    const std::string before = read_file(log.path());

    // The limit and the ignored signal stay in the child, while its writes reach the file both
    // processes see. The child also works on its own copy of the clock's queue, taking 07:08:11
    // and 07:08:12.
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
        // Room for 10 more bytes, while the entry needs 223: a 22-byte stamp with its space, 200
        // letters and a line feed. Only "[2024-03-0" would fit. The hard limit stays unlimited so
        // that the soft one can be raised again below.
        rlimit limit{static_cast<rlim_t>(before.size() + 10), RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
        int outcome = 1;
        try {
            log.write_entry(std::string(200, 'x'));
        } catch (const LogError& error) {
            outcome = std::string(error.what()).find(os_reason(EFBIG)) != std::string::npos ? 0 : 2;
        }
        limit.rlim_cur = RLIM_INFINITY;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
        try {
            log.write_entry("after");
        } catch (const LogError&) {
            _exit(4);
        }
        // The result of the cut entry is held back until the later entry has been tried, so 0
        // means that both steps went as expected.
        _exit(outcome);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0)
        << "1: no failure, 2: wrong text, 3: no limit, 4: no recovery";
    // Nothing of the 07:08:11 entry may remain, not even the part that fitted.
    EXPECT_EQ(read_file(log.path()), before + "[2024-03-05 07:08:12] after\n");
}

}  // namespace
}  // namespace qvt
