// The diagnostic log: directory, daily file, line format, truncation, failures
// that drop lines, the frame trace, and silence after unload.
#include "log.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lifecycle.h"
#include "platform_override.h"
#include "test_paths.h"
#include "tests/support/library_records.h"
#include "transport.h"

namespace fs = std::filesystem;

namespace {

// Drives the log through logMessage, traceExchange and ensureLogDirectory with the platform calls
// replaced by doubles. The file and directory doubles note each call and pass it on to the default
// operations, so real files appear in a private directory, while console text is only collected.
// The operations are plain functions, so the doubles keep their results in static members, which
// SetUp clears for each test. Tests that need a known date call useFakeTime, after which fakeNow
// sets both the file name and the time at the start of each line.
const char kSep = PLATFORM_PATH_SEPARATOR;

// ------------------------------------------------------------ doubles

// Milliseconds since 1970 of a UTC calendar time.
int64_t utcMs(int year, int month, int day, int hour, int minute, int second, int ms) {
    // Days from civil (proleptic Gregorian).
    int y = year - (month <= 2 ? 1 : 0);
    // Years are counted from March, so that a leap day comes last in its year; that is why January
    // and February were moved to the year before. An era is 400 years, and the -399 makes the
    // division round down for negative years.
    int era = (y >= 0 ? y : y - 399) / 400;
    int yoe = y - era * 400;
    // The day within the March-based year, from 0. For 6 May the month index is 2, (153 * 2 + 2) /
    // 5 = 61 days lie before May, and 61 + 6 - 1 = 66.
    int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era has 146097 days, and 719468 days lie between 1 March of year 0 and 1 January 1970.
    // For 2024-05-06: 5 * 146097 + 8832 - 719468 = 19849.
    int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
    // The 64-bit day count makes the whole product 64-bit; milliseconds since 1970 would overflow
    // an int.
    return ((days * 24 + hour) * 60 + minute) * 60000 + second * 1000 + ms;
}

// Local time as UTC, so the tests know the calendar of every instant.
int utcLocalTime(int64_t seconds, PlatformLocalTime* out) {
    // Rounds down for times before 1970 too: -1 second gives day -1, and the rest becomes 86399,
    // which is 23:59:59.
    int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    int64_t rest = seconds - days * 86400;
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    // Takes out the leap days gathered so far, so that dividing by 365 gives the year of the era:
    // day 8832 loses 6 and gives 8826 / 365 = 24.
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    // mp counts months from March, so 0 to 9 are March to December, while 10 and 11 are January
    // and February. Those two belong to the next calendar year, hence the 1 added to the year.
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    out->year = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
    out->month = static_cast<int>(m);
    out->day = static_cast<int>(d);
    out->hour = static_cast<int>(rest / 3600);
    out->minute = static_cast<int>(rest / 60 % 60);
    out->second = static_cast<int>(rest % 60);
    return 0;
}

int64_t fakeNow = 0;
// A Windows file time counts units of 100 ns from 1601. The constant is the start of 1970 on that
// scale, and one millisecond is 10000 units.
uint64_t fakeFileTime() { return 116444736000000000ull + static_cast<uint64_t>(fakeNow) * 10000ull; }

// What reaches the two outputs, and in which order.
struct Outputs {
    static inline std::string console;
    static inline std::vector<std::string> events;
    static inline int fileAttributeQueries = 0;
    static inline int directoriesMade = 0;
    static inline int opens = 0;
    static inline int closes = 0;
    static inline std::vector<std::string> madePaths;
};

// Does not pass the text on, so the log lines stay out of the test's own output.
void captureConsole(const char* text) {
    Outputs::console += text;
    Outputs::events.push_back("console");
}
void countConsoleFlush() { Outputs::events.push_back("console flush"); }
// The event is noted before the real write, so Outputs::events holds the order of the calls,
// whatever their results.
int countFileWrite(PlatformFile file, const char* text) {
    Outputs::events.push_back("file");
    return platformDefaultOps().fileWrite(file, text);
}
int countFileFlush(PlatformFile file) {
    Outputs::events.push_back("file flush");
    return platformDefaultOps().fileFlush(file);
}
uint32_t countFileAttributes(const char* path) {
    ++Outputs::fileAttributeQueries;
    return platformDefaultOps().fileAttributes(path);
}
int countMakeDirectory(const char* path) {
    ++Outputs::directoriesMade;
    Outputs::madePaths.push_back(path);
    return platformDefaultOps().makeDirectory(path);
}
PlatformFile countOpen(const char* path) {
    ++Outputs::opens;
    return platformDefaultOps().fileOpenAppend(path);
}
int countClose(PlatformFile file) {
    ++Outputs::closes;
    return platformDefaultOps().fileClose(file);
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string out;
    for (char c : all.str()) {
        if (c != '\r') out += c;
    }
    return out;
}

std::vector<std::string> filesIn(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code form gives an empty list for a directory that does not exist, where the other
    // form would throw.
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to be comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// Each test in a fresh directory, with the log state as at load and both
// outputs captured.
class Log : public ::testing::Test {
protected:
    void SetUp() override {
        resetLogState();
        // Back out afterwards: nested run directories would outgrow the 260-character paths.
        home_ = fs::current_path();
        enterPrivateDirectory("log");
        // Comes after the change of directory and before the doubles are installed, so nothing it
        // does shows up in the counters.
        setUpLogState();
        // These are static and would otherwise carry the calls of one test into the next.
        Outputs::console.clear();
        Outputs::events.clear();
        Outputs::fileAttributeQueries = 0;
        Outputs::directoriesMade = 0;
        Outputs::opens = 0;
        Outputs::closes = 0;
        Outputs::madePaths.clear();
        PlatformOps& ops = override_.ops();
        ops.consoleWrite = captureConsole;
        ops.consoleFlush = countConsoleFlush;
        ops.fileWrite = countFileWrite;
        ops.fileFlush = countFileFlush;
        ops.fileAttributes = countFileAttributes;
        ops.makeDirectory = countMakeDirectory;
        ops.fileOpenAppend = countOpen;
        ops.fileClose = countClose;
    }

    void TearDown() override {
        // The doubles are still installed here, because override_ lives as long as the fixture.
        // The log state is left set up again, as a load leaves it.
        resetLogState();
        setUpLogState();
        fs::current_path(home_);
    }

    // A clock and a calendar the test sets.
    void useFakeTime(int64_t now) {
        // To move the clock later, a test only assigns fakeNow; the two replaced functions read it
        // on each call.
        fakeNow = now;
        override_.ops().systemTimeAsFileTime = fakeFileTime;
        override_.ops().localTime = utcLocalTime;
    }

    PlatformOverride override_;
    fs::path home_;
};

std::string lineOf(const std::string& time, const std::string& message) { return time + " DEBUG: " + message + "\n"; }

// ------------------------------------------------------------ state

TEST_F(Log, SetUpGivesTheDirectoryWithItsSeparatorAndNoFile) {
    EXPECT_EQ(logState.logReady, 1);
    EXPECT_EQ(std::string(logState.logDirectory), std::string("quelvo_log") + kSep);
    EXPECT_EQ(logState.logDirectoryEnsured, 0);
    // -1 equals no day of a month, so the first line cannot take a file for already open.
    EXPECT_EQ(logState.logFileDay, -1);
    EXPECT_EQ(logState.logFile, nullptr);
}

// ------------------------------------------------------------ directory and daily file

TEST_F(Log, FirstLineCreatesTheDirectoryAndTheFileOfTheLocalDate) {
    ASSERT_FALSE(fs::exists("quelvo_log"));
    // This test uses the real clock, so midnight may fall between the two calls. The name is taken
    // before and after the message, and either one is accepted.
    auto today = [] {
        time_t now = time(nullptr);
        // Copied at once, because localtime returns a buffer that later calls reuse.
        struct tm local = *localtime(&now);
        char name[32];
        strftime(name, sizeof name, "%Y-%m-%d.log", &local);
        return std::string(name);
    };
    std::string before = today();
    logMessage("hello %d from %s", 5, "the log");
    std::string after = today();
    ASSERT_TRUE(fs::is_directory("quelvo_log"));
    std::vector<std::string> files = filesIn("quelvo_log");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0] == before || files[0] == after) << files[0];
    std::string text = readFile(fs::path("quelvo_log") / files[0]);
    EXPECT_TRUE(std::regex_match(text, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} DEBUG: "
                                                  "hello 5 from the log\n")))
        << text;
    // The same line on standard output.
    EXPECT_EQ(Outputs::console, text);
    EXPECT_EQ(logState.logDirectoryEnsured, 1);
}

TEST_F(Log, EachLineIsWrittenToBothOutputsAndFlushedThere) {
    useFakeTime(utcMs(2024, 5, 6, 10, 20, 30, 7));
    logMessage("one");
    logMessage("two");
    // Both outputs get the text before either is flushed.
    const std::vector<std::string> once = {"console", "file", "console flush", "file flush"};
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(Outputs::events, twice);
    std::string expected = lineOf("2024-05-06 10:20:30.007", "one") + lineOf("2024-05-06 10:20:30.007", "two");
    EXPECT_EQ(Outputs::console, expected);
    EXPECT_EQ(readFile(fs::path("quelvo_log") / "2024-05-06.log"), expected);
    // The file stays open between lines of one day; the directory is looked at once.
    EXPECT_EQ(Outputs::opens, 1);
    EXPECT_EQ(Outputs::fileAttributeQueries, 2);  // missing, then made
}

TEST_F(Log, ExistingDirectoryIsUsedAsItIs) {
    fs::create_directory("quelvo_log");
    useFakeTime(utcMs(2024, 5, 6, 10, 0, 0, 0));
    logMessage("x");
    logMessage("y");
    EXPECT_EQ(Outputs::directoriesMade, 0);
    // One query finds the directory, and the second line relies on logDirectoryEnsured instead of
    // asking again.
    EXPECT_EQ(Outputs::fileAttributeQueries, 1);
    EXPECT_EQ(filesIn("quelvo_log"), std::vector<std::string>{"2024-05-06.log"});
}

TEST_F(Log, LineAfterMidnightOpensTheNextDaysFile) {
    useFakeTime(utcMs(2024, 5, 5, 23, 59, 59, 900));
    logMessage("late");
    // Only 200 ms pass, so it is the new date and not the elapsed time that changes the file.
    fakeNow = utcMs(2024, 5, 6, 0, 0, 0, 100);
    logMessage("early");
    EXPECT_EQ(filesIn("quelvo_log"), (std::vector<std::string>{"2024-05-05.log", "2024-05-06.log"}));
    EXPECT_EQ(readFile(fs::path("quelvo_log") / "2024-05-05.log"), lineOf("2024-05-05 23:59:59.900", "late"));
    EXPECT_EQ(readFile(fs::path("quelvo_log") / "2024-05-06.log"), lineOf("2024-05-06 00:00:00.100", "early"));
    EXPECT_EQ(Outputs::opens, 2);
    // Only the file of the 5th was closed; that of the 6th stays open for further lines.
    EXPECT_EQ(Outputs::closes, 1);
    EXPECT_EQ(logState.logFileDay, 6);
}

TEST_F(Log, SameDayOfTheNextMonthStaysInTheOpenFile) {
    useFakeTime(utcMs(2024, 5, 6, 12, 0, 0, 0));
    logMessage("may");
    // The open file is matched by the day of the month alone. 6 May and 6 June both give 6, so the
    // June line goes on in the May file, though its own time shows June.
    fakeNow = utcMs(2024, 6, 6, 12, 0, 0, 0);
    logMessage("june");
    EXPECT_EQ(filesIn("quelvo_log"), std::vector<std::string>{"2024-05-06.log"});
    EXPECT_EQ(readFile(fs::path("quelvo_log") / "2024-05-06.log"),
              lineOf("2024-05-06 12:00:00.000", "may") + lineOf("2024-06-06 12:00:00.000", "june"));
    EXPECT_EQ(Outputs::opens, 1);
}

TEST_F(Log, FileNameAndLineTimeUseFourDigitYearsAndTwoDigitFields) {
    // Each field after the year is one digit short, which shows the padding: 60 ms must appear as
    // .060.
    useFakeTime(utcMs(2031, 1, 2, 3, 4, 5, 60));
    logMessage("z");
    EXPECT_EQ(filesIn("quelvo_log"), std::vector<std::string>{"2031-01-02.log"});
    EXPECT_EQ(Outputs::console, lineOf("2031-01-02 03:04:05.060", "z"));
}

TEST_F(Log, NestedDirectoryIsCreatedPartByPart) {
    std::string dir = std::string("outer") + kSep + "inner" + kSep + "quelvo_log" + kSep;
    // Cleared first because the copy below leaves out the terminating zero.
    memset(logState.logDirectory, 0, sizeof logState.logDirectory);
    memcpy(logState.logDirectory, dir.c_str(), dir.size());
    useFakeTime(utcMs(2024, 5, 6, 8, 0, 0, 0));
    logMessage("deep");
    EXPECT_EQ(readFile(fs::path("outer") / "inner" / "quelvo_log" / "2024-05-06.log"),
              lineOf("2024-05-06 08:00:00.000", "deep"));
    // Full paths, outermost first, ending with the three new parts.
    ASSERT_GE(Outputs::madePaths.size(), 3u);
    // Creation starts at the outermost part of the full path, so the directories above the private
    // one are in the list too. Their number depends on where the test runs, so the new parts are
    // counted from the end.
    size_t n = Outputs::madePaths.size();
    std::string base = currentDirectory();
    EXPECT_EQ(Outputs::madePaths[n - 3], base + kSep + "outer");
    EXPECT_EQ(Outputs::madePaths[n - 2], base + kSep + "outer" + kSep + "inner");
    EXPECT_EQ(Outputs::madePaths[n - 1], base + kSep + "outer" + kSep + "inner" + kSep + "quelvo_log");
    // rfind with position 0 is a test for a prefix: each path has to begin with the one before it
    // plus a separator, so no level is skipped.
    for (size_t i = 1; i < n; ++i) EXPECT_EQ(Outputs::madePaths[i].rfind(Outputs::madePaths[i - 1] + kSep, 0), 0u);
#if defined(_WIN32)
    // The drive comes first, as "X:".
    EXPECT_EQ(Outputs::madePaths[0].size(), 2u);
    EXPECT_EQ(Outputs::madePaths[0][1], ':');
#else
    // The root alone would be a path of length 1, and it must not be asked for.
    EXPECT_EQ(Outputs::madePaths[0][0], '/');
    EXPECT_GT(Outputs::madePaths[0].size(), 1u);
#endif
}

// Directory creation with a resolved path the test chooses.
struct PathCase {
    std::string resolved;  // what fullPath gives; empty: it fails
    int fullPathError;
    // The paths makeDirectory must be called with, in order, including the one that fails.
    std::vector<std::string> made;
    int failAt;  // index of the makeDirectory call that fails with EACCES, -1 none
    int result;
};

struct FakeDirectories {
    static inline std::string resolved;
    static inline int fullPathError = 0;
    static inline int failAt = -1;
    static inline std::vector<std::string> made;
    static inline int allocated = 0;
    static inline int released = 0;
    static char* fullPath(const char*, int* err) {
        if (resolved.empty()) {
            *err = fullPathError;
            return nullptr;
        }
        // Taken through platformOps so that the allocate double counts it. The caller owns the
        // block and has to release it, which the counters check at the end of each case.
        char* out = static_cast<char*>(platformOps().allocate(resolved.size() + 1));
        memcpy(out, resolved.c_str(), resolved.size() + 1);
        return out;
    }
    static int makeDirectory(const char* path) {
        made.push_back(path);
        // The path was added just above, so size - 1 is the index of this call.
        if (static_cast<int>(made.size()) - 1 == failAt) return 13;  // EACCES
        // The first part reports that it already exists, as a drive or a top directory would. Each
        // case that goes on past it therefore also checks that this counts as success.
        return made.size() == 1 ? PLATFORM_EEXIST : 0;
    }
    static void* allocate(size_t size) {
        ++allocated;
        return platformDefaultOps().allocate(size);
    }
    static void release(void* block) {
        // A null block matches no allocation, so counting it would upset the comparison of the two
        // totals.
        if (block) ++released;
        platformDefaultOps().release(block);
    }
};

TEST_F(Log, DirectoryPartsFollowTheDriveAndSeparatorRules) {
    // Lets the table be written with '/' and still hold the separator of the platform it runs on.
    auto p = [](std::string text) {
        for (char& c : text) {
            if (c == '/') c = kSep;
        }
        return text;
    };
    // With failAt 1, "C:/work/quelvo_log/" makes "C:" and then fails on "C:/work", so the third
    // part is not tried and the result is -1. Separators at the end, even two, add no part.
    const PathCase cases[] = {
        // A drive: scanning starts at its third character, so the drive itself comes first.
        {p("C:/work/quelvo_log/"), 0, {"C:", p("C:/work"), p("C:/work/quelvo_log")}, -1, 0},
        {p("C:/quelvo_log//"), 0, {"C:", p("C:/quelvo_log")}, -1, 0},
        // A root is no part of its own.
        {p("/srv/quelvo_log/"), 0, {p("/srv"), p("/srv/quelvo_log")}, -1, 0},
        {p("ab/cd"), 0, {"ab", p("ab/cd")}, -1, 0},
        // EEXIST counts as made; anything else stops at once.
        {p("C:/work/quelvo_log/"), 0, {"C:", p("C:/work")}, 1, -1},
        {p("C:/work/quelvo_log/"), 0, {"C:", p("C:/work"), p("C:/work/quelvo_log")}, 2, -1},
        // A path that cannot be resolved because a part is missing is made as it is given.
        {"", PLATFORM_ENOENT, {"quelvo_log"}, -1, 0},
        // Any other resolving failure gives up.
        {"", 34, {}, -1, -1},
    };
    for (const PathCase& c : cases) {
        // A new override for each case, on top of the one the fixture holds, so the calls here
        // reach FakeDirectories and not the counters in Outputs.
        PlatformOverride local;
        FakeDirectories::resolved = c.resolved;
        FakeDirectories::fullPathError = c.fullPathError;
        FakeDirectories::failAt = c.failAt;
        FakeDirectories::made.clear();
        FakeDirectories::allocated = 0;
        FakeDirectories::released = 0;
        local.ops().fullPath = FakeDirectories::fullPath;
        local.ops().makeDirectory = FakeDirectories::makeDirectory;
        local.ops().allocate = FakeDirectories::allocate;
        local.ops().release = FakeDirectories::release;
        EXPECT_EQ(ensureLogDirectory(), c.result) << c.resolved;
        EXPECT_EQ(FakeDirectories::made, c.made) << c.resolved;
        // The resolved path (or its copy) is released on every path.
        EXPECT_EQ(FakeDirectories::released, FakeDirectories::allocated) << c.resolved;
    }
}

TEST_F(Log, EmptyDirectoryTextIsNothingToMake) {
    logState.logDirectory[0] = 0;
    // Refused with -1 before any makeDirectory call.
    EXPECT_EQ(ensureLogDirectory(), -1);
    EXPECT_EQ(Outputs::directoriesMade, 0);
}

// ------------------------------------------------------------ message length

TEST_F(Log, LongMessagesAreCutAndMarked) {
    useFakeTime(utcMs(2024, 5, 6, 9, 0, 0, 0));
    struct Case {
        size_t length;
        bool cut;
    };
    // The longest message shown whole has 4095 characters, so the lengths lie on both sides of
    // that limit, with one far beyond it.
    const Case cases[] = {{4094, false}, {4095, false}, {4096, true}, {4097, true}, {10000, true}};
    std::string expectedFile;
    for (const Case& c : cases) {
        Outputs::console.clear();
        std::string message;
        // A running alphabet instead of one repeated letter, so that a cut at the wrong place
        // changes the text.
        for (size_t i = 0; i < c.length; ++i) message += static_cast<char>('a' + i % 26);
        logMessage("%s", message.c_str());
        // The mark has 11 characters and takes its room from the message: 4084 + 11 = 4095, the
        // same length as the longest uncut one.
        std::string shown = c.cut ? message.substr(0, 4084) + "[TRUNCATED]" : message;
        if (c.cut) {
            EXPECT_EQ(shown.size(), 4095u);
        }
        EXPECT_EQ(Outputs::console, lineOf("2024-05-06 09:00:00.000", shown)) << c.length;
        expectedFile += lineOf("2024-05-06 09:00:00.000", shown);
    }
    // The console text is cleared for each case but the file is not, so it must hold the lines of
    // all cases in order.
    EXPECT_EQ(readFile(fs::path("quelvo_log") / "2024-05-06.log"), expectedFile);
}

TEST_F(Log, FormattedArgumentsCountTowardsTheLimit) {
    useFakeTime(utcMs(2024, 5, 6, 9, 0, 0, 0));
    std::string body(4092, 'q');  // 4097 characters once formatted
    // The format itself has only six characters, so the cut must come from the length of the
    // formatted result.
    logMessage("%s%05d", body.c_str(), 42);
    EXPECT_EQ(Outputs::console, lineOf("2024-05-06 09:00:00.000", body.substr(0, 4084) + "[TRUNCATED]"));
}

TEST_F(Log, LinesOfConcurrentWritersNeverMix) {
    // The doubles take no lock of their own. Their shared strings and vectors stay intact only
    // because the log lets one writer at a time through to the outputs.
    useFakeTime(utcMs(2024, 5, 6, 9, 0, 0, 0));
    const int kThreads = 4;
    const int kLines = 50;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            // Each thread fills its lines with its own letter, so a piece of another thread's line
            // would break the pattern below.
            std::string body(300, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) logMessage("%d:%s", t, body.c_str());
        });
    }
    for (std::thread& w : writers) w.join();
    std::string text = readFile(fs::path("quelvo_log") / "2024-05-06.log");
    // Equal texts also mean that both outputs received the lines in the same order.
    EXPECT_EQ(text, Outputs::console);
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    std::regex wellFormed("2024-05-06 09:00:00\\.000 DEBUG: ([0-3]):(a{300}|b{300}|c{300}|d{300})");
    while (std::getline(lines, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, wellFormed)) << line;
        // Ties the number to the letter: thread 2 must have written 'c'.
        EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

// ------------------------------------------------------------ lines that are dropped

TEST_F(Log, FileWhereTheDirectoryBelongsDropsEveryLineUntilItIsGone) {
    {
        // The inner block closes the file, so it is complete on disk before the log looks at it.
        std::ofstream blocker("quelvo_log");
        blocker << "not a directory";
    }
    useFakeTime(utcMs(2024, 5, 6, 9, 0, 0, 0));
    logMessage("first");
    // How many queries one line needs is left open; the check below only asks that the second line
    // needs as many again.
    int queriesAfterFirst = Outputs::fileAttributeQueries;
    logMessage("second");
    // A line that cannot go to the file is kept off the console too.
    EXPECT_EQ(Outputs::console, "");
    EXPECT_EQ(Outputs::opens, 0);
    EXPECT_EQ(logState.logDirectoryEnsured, 0);
    // The second line looked again.
    EXPECT_GE(queriesAfterFirst, 1);
    EXPECT_EQ(Outputs::fileAttributeQueries, 2 * queriesAfterFirst);
    EXPECT_TRUE(fs::is_regular_file("quelvo_log"));

    // With the obstacle gone the next line gets through without a new set-up, because a failure
    // leaves logDirectoryEnsured at 0.
    fs::remove("quelvo_log");
    logMessage("third");
    EXPECT_EQ(Outputs::console, lineOf("2024-05-06 09:00:00.000", "third"));
    EXPECT_EQ(readFile(fs::path("quelvo_log") / "2024-05-06.log"), lineOf("2024-05-06 09:00:00.000", "third"));
    EXPECT_EQ(logState.logDirectoryEnsured, 1);
}

TEST_F(Log, DirectoryThatCannotBeMadeDropsLinesAndEachLineTriesAgain) {
    // Static because a lambda that captures cannot become a plain function pointer. It is set to 0
    // separately, since the initial value would apply only to the first run in a process.
    static int refusals;
    refusals = 0;
    override_.ops().makeDirectory = [](const char*) {
        ++refusals;
        return 13;  // EACCES
    };
    useFakeTime(utcMs(2024, 5, 6, 9, 0, 0, 0));
    logMessage("first");
    int afterFirst = refusals;
    logMessage("second");
    EXPECT_GE(afterFirst, 1);
    // Each line starts the creation anew, so the second adds exactly as many refusals as the
    // first.
    EXPECT_EQ(refusals, 2 * afterFirst);
    EXPECT_EQ(Outputs::console, "");
    EXPECT_EQ(Outputs::opens, 0);
    EXPECT_FALSE(fs::exists("quelvo_log"));

    override_.ops().makeDirectory = countMakeDirectory;
    logMessage("third");
    EXPECT_EQ(Outputs::console, lineOf("2024-05-06 09:00:00.000", "third"));
}

TEST_F(Log, DirectoryCheckFailingOtherwiseDropsTheLineWithoutCreating) {
    static int queries;
    queries = 0;
    override_.ops().fileAttributes = [](const char*) {
        ++queries;
        // The return value says only that the query failed. The last system error tells a
        // directory that is missing, and may be made, from one that cannot be examined.
        platformOps().setLastSystemError(PLATFORM_ERROR_ACCESS_DENIED);
        return PLATFORM_INVALID_FILE_ATTRIBUTES;
    };
    useFakeTime(utcMs(2024, 5, 6, 9, 0, 0, 0));
    logMessage("first");
    logMessage("second");
    // One query for each line: the log gives up at the first failure, and does not remember it for
    // the next line.
    EXPECT_EQ(queries, 2);
    EXPECT_EQ(Outputs::directoriesMade, 0);
    EXPECT_EQ(Outputs::console, "");
    EXPECT_EQ(logState.logDirectoryEnsured, 0);
}

TEST_F(Log, FileThatCannotBeOpenedDropsTheLineAndTheNextLineTriesAgain) {
    static int attempts;
    attempts = 0;
    // The return type is spelled out because a lambda returning a bare nullptr would not convert
    // to the type of this operation.
    override_.ops().fileOpenAppend = [](const char*) -> PlatformFile {
        ++attempts;
        return nullptr;
    };
    useFakeTime(utcMs(2024, 5, 6, 9, 0, 0, 0));
    logMessage("first");
    // The day is recorded although no file was opened. The second line falls on the same day and
    // still has to try, so the day alone must not count as an open file.
    EXPECT_EQ(logState.logFileDay, 6);
    logMessage("second");
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(Outputs::console, "");
    EXPECT_EQ(logState.logFile, nullptr);

    override_.ops().fileOpenAppend = countOpen;
    logMessage("third");
    EXPECT_EQ(Outputs::console, lineOf("2024-05-06 09:00:00.000", "third"));
}

// ------------------------------------------------------------ frame trace

const uint8_t kCoilRequest[12] = {0, 0, 0, 0, 0, 6, 1, 5, 0, 0x0A, 0xFF, 0};

TEST_F(Log, TracePairOfEachFamily) {
    useFakeTime(utcMs(2024, 5, 6, 10, 20, 31, 500));
    // Lies 1.38 s before the log's clock, so the request time in the send line cannot be mistaken
    // for the time the line was written.
    int64_t instant = utcMs(2024, 5, 6, 10, 20, 30, 120);
    const uint8_t answer[3] = {0x01, 0xAB, 0x0F};
    struct Case {
        const TraceLines* lines;
        PlcResult result;
        int answerLength;
        const char* send;
        const char* receive;
    };
    // The last number of each recv line is the numeric value of the result: 5 for the timeout, 15
    // for the disconnect, 6 for the bad response. The third case passes only 2 of the 3 answer
    // bytes, so 0F must not appear.
    const Case cases[] = {
        {&kFx5uTraceLines, PLC_TIMEOUT, 0,
         "mitsubishiFX5U plc send: 0000000000060105000AFF00, time: 2024-05-06 10:20:30.120",
         "mitsubishiFX5U plc recv: , res: 5"},
        {&kFxTraceLines, PLC_DISCONNECTED, 3,
         "mitsubishi plc send: 0000000000060105000AFF00, time: 2024-05-06 10:20:30.120",
         "mitsubishi plc recv: 01AB0F, res: 15"},
        {&kSiemensTraceLines, PLC_BAD_RESPONSE, 2,
         "siemens plc send: 0000000000060105000AFF00, time: 2024-05-06 10:20:30.120", "siemens plc recv: 01AB, res: 6"},
    };
    for (const Case& c : cases) {
        Outputs::console.clear();
        traceExchange(*c.lines, c.result, kCoilRequest, 12, instant, answer, c.answerLength);
        EXPECT_EQ(Outputs::console,
                  lineOf("2024-05-06 10:20:31.500", c.send) + lineOf("2024-05-06 10:20:31.500", c.receive));
    }
}

// Many threads tracing at once, as in an outage: each pair is in the file
// when its call returns, with nothing of another pair inside a line, and
// both outputs carry every line in the same order.
TEST_F(Log, EachTracePairIsOnBothOutputsWhenItsCallReturns) {
    useFakeTime(utcMs(2024, 5, 6, 11, 0, 0, 0));
    // A slow disk: a thread that returned before the write of its lines would find them missing.
    override_.ops().fileWrite = [](PlatformFile file, const char* text) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return countFileWrite(file, text);
    };
    const int kThreads = 32;
    const int kPairs = 10;
    const fs::path file = fs::path("quelvo_log") / "2024-05-06.log";
    std::atomic<int> missing{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPairs; ++i) {
                // Thread and round number make each pair unique: thread 3 in round 7 sends 0307
                // and looks for exactly that in the file.
                uint8_t request[2] = {static_cast<uint8_t>(t), static_cast<uint8_t>(i)};
                traceExchange(kFx5uTraceLines, PLC_TIMEOUT, request, 2, utcMs(2024, 5, 6, 10, 59, 57, 0), request, 2);
                char hex[8];
                snprintf(hex, sizeof hex, "%02X%02X", t, i);
                // Read through a separate stream while other threads are still writing, so it sees
                // only what has been flushed. The thread looks for its own two lines and ignores
                // the rest.
                std::string text = readFile(file);
                if (text.find(std::string("send: ") + hex + ",") == std::string::npos ||
                    text.find(std::string("recv: ") + hex + ",") == std::string::npos) {
                    ++missing;
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(missing.load(), 0) << "a trace pair was not in the file when its call returned";
    std::string text = readFile(file);
    EXPECT_EQ(text, Outputs::console);
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    std::regex wellFormed(
        "2024-05-06 11:00:00\\.000 DEBUG: mitsubishiFX5U plc (send: [0-9A-F]{4}, time: 2024-05-06 10:59:57\\.000|"
        "recv: [0-9A-F]{4}, res: 5)");
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, wellFormed)) << line;
        ++count;
    }
    // 32 threads with 10 pairs of two lines each make 640 lines, so none was lost or doubled.
    EXPECT_EQ(count, 2 * kThreads * kPairs);
}

TEST_F(Log, TraceTimeIsTheRequestInstantWithItsMilliseconds) {
    useFakeTime(utcMs(2030, 12, 31, 23, 59, 59, 999));
    // The instants differ only in their milliseconds, and the log's clock is set years later, so a
    // time taken from the wrong source or without its fraction would show.
    const int64_t instants[] = {utcMs(2024, 5, 6, 10, 20, 30, 0), utcMs(2024, 5, 6, 10, 20, 30, 120),
                                utcMs(2024, 5, 6, 10, 20, 30, 999)};
    const char* const shown[] = {"2024-05-06 10:20:30.000", "2024-05-06 10:20:30.120", "2024-05-06 10:20:30.999"};
    for (int i = 0; i < 3; ++i) {
        Outputs::console.clear();
        // A length of 1 shows just the first byte of the request, hence the single 00 in the
        // expected line.
        traceExchange(kSiemensTraceLines, PLC_TIMEOUT, kCoilRequest, 1, instants[i], nullptr, 0);
        std::string first = Outputs::console.substr(0, Outputs::console.find('\n'));
        EXPECT_EQ(first, std::string("2030-12-31 23:59:59.999 DEBUG: siemens plc send: 00, time: ") + shown[i]);
    }
}

TEST_F(Log, TraceShowsAtMost127BytesOfEachSide) {
    useFakeTime(utcMs(2024, 5, 6, 10, 0, 0, 0));
    // Both sides are longer than the limit and filled with different bytes, so each must be cut
    // separately, to 254 hex digits. The rest is dropped without a mark.
    std::vector<uint8_t> request(200, 0xAB);
    std::vector<uint8_t> answer(300, 0x3C);
    traceExchange(kFx5uTraceLines, PLC_BAD_RESPONSE, request.data(), 200, utcMs(2024, 5, 6, 9, 0, 0, 0), answer.data(),
                  300);
    std::string requestText, answerText;
    for (int i = 0; i < 127; ++i) requestText += "AB";
    for (int i = 0; i < 127; ++i) answerText += "3C";
    EXPECT_EQ(Outputs::console,
              lineOf("2024-05-06 10:00:00.000",
                     "mitsubishiFX5U plc send: " + requestText + ", time: 2024-05-06 09:00:00.000") +
                  lineOf("2024-05-06 10:00:00.000", "mitsubishiFX5U plc recv: " + answerText + ", res: 6"));
    // 127 bytes exactly are shown whole.
    Outputs::console.clear();
    traceExchange(kFx5uTraceLines, PLC_TIMEOUT, request.data(), 127, utcMs(2024, 5, 6, 9, 0, 0, 0), nullptr, 0);
    EXPECT_NE(Outputs::console.find("send: " + requestText + ", time:"), std::string::npos);
}

TEST_F(Log, TraceOfNoRequestGivesEmptyTexts) {
    useFakeTime(utcMs(2024, 5, 6, 10, 0, 0, 0));
    // Covers both ways to have nothing to show: a null request with a length of 5, and a real
    // answer buffer with a length of 0.
    traceExchange(kFxTraceLines, PLC_SYSTEM_ERROR, nullptr, 5, utcMs(2024, 5, 6, 10, 0, 0, 0), kCoilRequest, 0);
    EXPECT_EQ(Outputs::console,
              lineOf("2024-05-06 10:00:00.000", "mitsubishi plc send: , time: 2024-05-06 10:00:00.000") +
                  lineOf("2024-05-06 10:00:00.000", "mitsubishi plc recv: , res: 4"));
}

// ------------------------------------------------------------ unload

TEST_F(Log, NothingIsWrittenOrLockedAfterUnload) {
    useFakeTime(utcMs(2024, 5, 6, 10, 0, 0, 0));
    // Opens the daily file, so the detach has a file to close and a state to reset.
    logMessage("before");
    ASSERT_EQ(Outputs::console, lineOf("2024-05-06 10:00:00.000", "before"));
    libraryDetach();
    EXPECT_EQ(logState.logReady, 0);
    EXPECT_EQ(logState.logFile, nullptr);
    EXPECT_EQ(logState.logFileDay, -1);
    EXPECT_EQ(logState.logDirectoryEnsured, 0);

    static int lockUses;
    lockUses = 0;
    // Once detached, the log has to turn away before it touches its lock, so each enter or leave
    // is counted.
    override_.ops().lockEnter = [](PlatformLock*) { ++lockUses; };
    override_.ops().lockLeave = [](PlatformLock*) { ++lockUses; };
    Outputs::console.clear();
    Outputs::events.clear();
    logMessage("after");
    traceExchange(kFx5uTraceLines, PLC_TIMEOUT, kCoilRequest, 12, utcMs(2024, 5, 6, 10, 0, 0, 0), nullptr, 0);
    EXPECT_EQ(lockUses, 0);
    // No event means that neither output was written or flushed, by the message or by the trace.
    EXPECT_TRUE(Outputs::events.empty());
    EXPECT_EQ(readFile(fs::path("quelvo_log") / "2024-05-06.log"), lineOf("2024-05-06 10:00:00.000", "before"));

    // The attach needs working lock operations again, and the tests that follow in this process
    // need an attached library.
    override_.ops().lockEnter = platformDefaultOps().lockEnter;
    override_.ops().lockLeave = platformDefaultOps().lockLeave;
    libraryAttach();
    EXPECT_EQ(logState.logReady, 1);
}

}  // namespace
