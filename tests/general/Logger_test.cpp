// The program log: level filtering and flags, the entry forms, dated file
// names with sequence numbers, the continuation after the weighted line
// count, whole entries from two threads, file tracing, data-file checks,
// assertions and the forwarding to log4cxx.
#include "general/Assertions.h"
#include "general/LogHook.h"
#include "general/Logger.h"
#include "general/ProductLogger.h"
#include "general/ServerTime.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <log4cxx/logmanager.h>
#include <log4cxx/xml/domconfigurator.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using Debug::Logger;
using testsupport::runInChild;
using testsupport::TempDir;

namespace {

// Drives the logger through real files and reads back what it wrote. Most tests start a log in a
// temporary directory, write entries and compare the texts after the time and process header;
// output to standard error is captured from a child process. Further fixtures add a small line
// limit, data files to inspect, or a log4cxx configuration. The process-wide logger, the log4cxx
// setup and the flag that enables forwarding outlive a test, so the tests that touch them put them
// back.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The fixed tail of an entry's header. The time before it varies, so readers search for this part
// and cut behind it.
std::string pidHeader() { return " (PID " + std::to_string(getpid()) + "): "; }

// The texts of a log file's entries, each without its header.
std::vector<std::string> entriesOf(const std::string& path) {
    std::vector<std::string> entries;
    const std::string header = pidHeader();
    for (const std::string& line : linesOf(TempDir::read(path))) {
        const size_t at = line.find(header);
        // A line without a header is kept whole, so a torn or headerless line shows up in the
        // comparison instead of vanishing.
        entries.push_back(at == std::string::npos ? line : line.substr(at + header.size()));
    }
    return entries;
}

bool contains(const std::vector<std::string>& entries, const std::string& entry) {
    return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

// "<dir>/TOLVA_<today>_<NN>.log"
std::string datedName(const std::string& dir, int sequence) {
    const time_t now = ServerTime::timestamp();
    // tm counts years from 1900 and months from 0, hence the additions below: 5 March 2024 with
    // sequence 2 gives "/TOLVA_20240305_02.log".
    tm local{};
    localtime_r(&now, &local);
    char name[64];
    std::snprintf(name, sizeof name, "/TOLVA_%04d%02d%02d_%02d.log", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, sequence);
    // The directory is joined on and not formatted, so percent signs in it stay as they are.
    return dir + name;
}

std::vector<std::string> logFilesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().extension() == ".log") names.push_back(entry.path().string());
    // Sequence numbers are padded to two digits, so within one day the name order is the order in
    // which the files were begun, up to 99.
    std::sort(names.begin(), names.end());
    return names;
}

// A logger on a plain file in its own temporary directory.
class LogFile : public ::testing::Test {
protected:
    // A null result means the file was opened. The word combines the level with flag bits, as in
    // 25 | LogCheckCorruption.
    void startAt(unsigned levelWord) { ASSERT_EQ(log.start(path.c_str(), levelWord), nullptr); }
    std::vector<std::string> entries() const { return entriesOf(path); }

    // The order of these members matters: path is built from dir, and log is destroyed first,
    // before the directory it writes into.
    TempDir dir;
    std::string path = dir.file("program.log");
    Logger log;
};

}  // namespace

TEST_F(LogFile, EntriesPassAtOrBelowTheLevelAndAlwaysAtLogAlways) {
    startAt(3);
    const struct {
        unsigned level;
        bool written;
    } cases[] = {{0, true}, {1, true}, {3, true}, {4, false}, {20, false}, {Logger::LogAlways, true}};
    for (const auto& c : cases) log.writeLn(c.level, "entry at %u", c.level);

    // The log is still open at this point, so the test also requires entries to be in the file
    // without a stop.
    const auto written = entries();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level);
        EXPECT_EQ(contains(written, "entry at " + std::to_string(c.level)), c.written);
    }
}

TEST_F(LogFile, LevelWordSetsLevelAndFlagsAndSaysSo) {
    startAt(1);
    // The word splits into level 5 and the two flags of the remaining 0x300.
    log.setLevel(0x305);
    EXPECT_EQ(log.getLevel(), 5u);
    EXPECT_EQ(log.getFlags(), Logger::LogHistory | Logger::LogAllOps);

    // LogAlways is not taken as a level of its own: the level becomes 1, and both flags read the
    // same as before.
    log.setLevel(Logger::LogAlways);
    EXPECT_EQ(log.getLevel(), 1u);
    EXPECT_EQ(log.getFlags(), Logger::LogHistory | Logger::LogAllOps);

    // No line for startAt(1) is expected. Its announcement goes to where the log wrote before the
    // start, just as a continued log announces its level in the old file.
    const std::vector<std::string> expected = {"Logging level set to 5", "History file transaction logging enabled",
                                               "File transaction logging enabled", "Logging level set to 1",
                                               "History file transaction logging enabled",
                                               "File transaction logging enabled"};
    EXPECT_EQ(entries(), expected);
}

TEST_F(LogFile, EntryFormsHeaderTextAndLineEnd) {
    startAt(5);
    log.write(1, "first %d", 1);
    log.writeContinued(1, " and %s", "more");
    // Level 9 is above the log's 5, so this piece is dropped while the line around it stays open
    // for the next one.
    log.writeContinued(9, " hidden");
    log.writeContinued(1, "\n");
    log.writeLn(2, "second");
    log.stop();
    log.writeLn(1, "after stop goes to standard error");

    const auto lines = linesOf(TempDir::read(path));
    // Two entries and the closing "Logging stopped"; the entry written after the stop must not add
    // a fourth.
    ASSERT_EQ(lines.size(), 3u);
    // "<local %x %X> (PID <pid>): <text>"
    const std::regex header("^[0-9]{2}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\(PID " +
                            std::to_string(getpid()) + "\\): (.*)$");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, header)) << lines[0];
    EXPECT_EQ(match[1].str(), "first 1 and more");
    ASSERT_TRUE(std::regex_match(lines[1], match, header)) << lines[1];
    EXPECT_EQ(match[1].str(), "second");
    ASSERT_TRUE(std::regex_match(lines[2], match, header)) << lines[2];
    EXPECT_EQ(match[1].str(), "Logging stopped");
}

TEST(LogStandardError, BeforeStartAndAfterStopEntriesGoToStandardError) {
    const auto result = runInChild([] {
        Logger log;
        // Of the three entries before start, levels 0 and LogAlways appear and level 1 does not,
        // so a new logger begins at level 0.
        log.writeLn(0, "level zero");
        log.writeLn(1, "level one");
        log.writeLn(Logger::LogAlways, "always");
        // A null name keeps the output on standard error but still applies the level, which is
        // what lets "no file" through at level 2.
        log.start(nullptr, 2);
        log.writeLn(2, "no file");
    });
    ASSERT_TRUE(result.exited);
    const auto lines = linesOf(result.err);
    ASSERT_EQ(lines.size(), 4u) << result.err;
    const char* const texts[] = {"level zero", "always", "Logging level set to 2", "no file"};
    for (size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(std::string(".* \\(PID [0-9]+\\): ") + texts[i])))
            << lines[i];
}

TEST(LogStart, FailureToOpenIsReturnedAndTheLogWritesToStandardError) {
    TempDir dir;
    const auto result = runInChild([&dir] {
        Logger log;
        const char* failure = log.start(dir.file("missing/program.log").c_str(), 1);
        std::printf("%s", failure ? failure : "(none)");
        // Level 1 would be dropped by a fresh logger, so seeing this line shows that the requested
        // level took effect although the open failed.
        log.writeLn(1, "still logged");
    });
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.out, std::string(std::strerror(ENOENT)) + "\n" + dir.file("missing/program.log"));
    EXPECT_TRUE(std::regex_search(result.err, std::regex("\\(PID [0-9]+\\): still logged\n$"))) << result.err;
}

TEST(LogFileNames, DatedNamesTakeTheDaysNextUnusedSequence) {
    TempDir dir;
    Logger log;
    ASSERT_EQ(log.start(dir.path().c_str(), 1), nullptr);
    EXPECT_EQ(log.getFileName(), datedName(dir.path(), 1));
    // Starting again without a stop moves on to the next number, because the first file already
    // exists.
    ASSERT_EQ(log.start(dir.path().c_str(), 1), nullptr);
    EXPECT_EQ(log.getFileName(), datedName(dir.path(), 2));
    log.writeLn(1, "in the second");
    log.stop();
    EXPECT_TRUE(contains(entriesOf(datedName(dir.path(), 2)), "in the second"));

    // A new process finds the numbers already used today.
    Logger restarted;
    ASSERT_EQ(restarted.start(dir.path().c_str(), 1), nullptr);
    EXPECT_EQ(restarted.getFileName(), datedName(dir.path(), 3));
    restarted.stop();
}

TEST(LogFileNames, DirectoryWithPercentSignsIsTakenLiterally) {
    TempDir dir;
    // If the directory were used as part of a format, these conversions would read arguments that
    // do not exist, and %n would write through one.
    const std::string odd = dir.file("logs %s%d%n");
    std::filesystem::create_directory(odd);
    Logger log;
    ASSERT_EQ(log.start(odd.c_str(), 1), nullptr);
    EXPECT_EQ(log.getFileName(), datedName(odd, 1));
    log.stop();
    EXPECT_TRUE(std::filesystem::exists(datedName(odd, 1)));
}

namespace {

// A dated log with a small line limit.
class Continuation : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before start, so the limit already holds for the first file.
        log.setMaxLinecount(Limit);
        ASSERT_EQ(log.start(dir.path().c_str(), 1), nullptr);
    }
    void TearDown() override { log.stop(); }

    static constexpr int Limit = 10;
    TempDir dir;
    Logger log;
};

}  // namespace

TEST_F(Continuation, AfterTheWeightedLimitTheNextFileSaysWhereTheLogCameFrom) {
    const std::string first = datedName(dir.path(), 1);
    // Each of these entries weighs 1. Ten bring the count to the limit of 10, which is still
    // allowed; the eleventh passes it and triggers the next file.
    for (int i = 1; i <= Limit + 1; ++i) log.writeLn(1, "line %d", i);
    const std::string second = datedName(dir.path(), 2);
    EXPECT_EQ(log.getFileName(), second);
    log.writeLn(1, "after");

    const auto old = entriesOf(first);
    // Eleven lines plus the level announcement, which is written to the old file while the new one
    // is being started.
    ASSERT_EQ(old.size(), Limit + 2u);
    EXPECT_EQ(old[Limit], "line " + std::to_string(Limit + 1));  // the entry that crossed the limit stays whole
    EXPECT_EQ(old.back(), "Logging level set to 1");
    const std::vector<std::string> next = {"Continued from " + first, "after"};
    EXPECT_EQ(entriesOf(second), next);
}

TEST(ContinuationWeight, EntriesWeighTheLengthOfTheirFormatOver64PlusOne) {
    // The weight is the format length divided by 64, rounded down, plus 1. Length 64 weighs 2, so
    // the sixth entry reaches 12 and passes 10; length 191 weighs 3 and passes with the fourth;
    // length 640 weighs 11 and passes alone.
    const struct {
        size_t formatLength;
        int entriesUntilContinued;  // with a limit of 10
    } cases[] = {{2, 11}, {63, 11}, {64, 6}, {191, 4}, {640, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.formatLength);
        TempDir dir;
        Logger log;
        log.setMaxLinecount(10);
        ASSERT_EQ(log.start(dir.path().c_str(), 1), nullptr);
        // The weight comes from the format's own length, not the output's.
        const std::string format = "%d" + std::string(c.formatLength - 2, 'x');
        // Writes one entry fewer than needed, so the check after the loop catches a switch that
        // comes too early and the last one catches a switch that comes too late.
        for (int i = 1; i < c.entriesUntilContinued; ++i) log.writeLn(1, format.c_str(), i);
        EXPECT_EQ(log.getFileName(), datedName(dir.path(), 1));
        log.writeLn(1, format.c_str(), 0);
        EXPECT_EQ(log.getFileName(), datedName(dir.path(), 2));
        log.stop();
    }
}

TEST_F(Continuation, OnlyAnEntryWithItsLineEndStartsTheNextFile) {
    // Fifty pieces are far over the limit of 10, yet the file must not change in the middle of a
    // line. The switch waits for the entry that ends it.
    for (int i = 0; i < 5 * Limit; ++i) log.write(1, "part %d;", i);
    EXPECT_EQ(log.getFileName(), datedName(dir.path(), 1));
    log.writeLn(1, "end");
    EXPECT_EQ(log.getFileName(), datedName(dir.path(), 2));
}

TEST(ContinuationOff, ALogOnANamedFileIsNeverContinued) {
    TempDir dir;
    Logger log;
    log.setMaxLinecount(3);
    // Also after a dated log in a directory.
    ASSERT_EQ(log.start(dir.path().c_str(), 1), nullptr);
    const std::string named = dir.file("named.txt");
    ASSERT_EQ(log.start(named.c_str(), 1), nullptr);
    for (int i = 0; i < 20; ++i) log.writeLn(1, "line %d", i);
    log.stop();
    // The named file ends in .txt and is not listed here, so a second name would have to be a
    // dated continuation.
    EXPECT_EQ(logFilesIn(dir.path()), std::vector<std::string>{datedName(dir.path(), 1)});
    // Twenty lines and "Logging stopped". With a limit of 3, a dated log would have moved on
    // several times.
    EXPECT_EQ(entriesOf(named).size(), 21u);
}

TEST(LogThreads, EntriesFromTwoThreadsStayWholeAcrossContinuations) {
    TempDir dir;
    Logger log;
    // Both formats are shorter than 64 characters and weigh 1; the 200 dots are an argument and do
    // not count. The 6000 entries thus spread over roughly 60 files, which fits the two-digit
    // sequence.
    log.setMaxLinecount(97);
    ASSERT_EQ(log.start(dir.path().c_str(), 1), nullptr);
    constexpr int PerThread = 3000;
    const std::string padding(200, '.');
    auto writer = [&](int thread) {
        for (int i = 0; i < PerThread; ++i) {
            // Mixes both ways of ending a line, so that switches can follow either kind of entry
            // while the other thread is writing.
            if (i % 3 == 0) {
                // A whole line written without the line-end switch.
                log.write(1, "thread %d entry %04d continued\n", thread, i);
            } else {
                log.writeLn(1, "thread %d entry %04d %s", thread, i, padding.c_str());
            }
        }
    };
    std::thread a(writer, 1);
    std::thread b(writer, 2);
    a.join();
    b.join();
    log.stop();

    const auto files = logFilesIn(dir.path());
    ASSERT_GT(files.size(), 10u);
    const std::regex entry("^thread ([12]) entry ([0-9]{4}) (continued|\\.{200})$");
    const std::regex other("^(Continued from .*|Logging level set to 1|Logging stopped)$");
    // The number each thread's next entry must carry, indexed by thread number; index 0 is not
    // used.
    int next[3] = {0, 0, 0};
    for (size_t f = 0; f < files.size(); ++f) {
        const auto texts = entriesOf(files[f]);
        ASSERT_FALSE(texts.empty());
        // One chain of files, each continued once from the one before.
        if (f > 0) {
            EXPECT_EQ(texts.front(), "Continued from " + files[f - 1]);
        }
        // Each file but the last ends with the announcement made while its successor was started.
        EXPECT_EQ(texts.back(), f + 1 < files.size() ? "Logging level set to 1" : "Logging stopped");
        for (const auto& text : texts) {
            std::smatch match;
            if (std::regex_match(text, match, entry)) {
                const int thread = std::stoi(match[1].str());
                // Demands the exact next number, so a lost, repeated or reordered entry of one
                // thread fails here. How the two threads interleave is left open.
                EXPECT_EQ(std::stoi(match[2].str()), next[thread]) << text;
                next[thread] = std::stoi(match[2].str()) + 1;
            } else {
                EXPECT_TRUE(std::regex_match(text, other)) << files[f] << ": " << text;
            }
        }
    }
    // Catches entries missing at the very end, which the check inside the loop cannot notice.
    EXPECT_EQ(next[1], PerThread);
    EXPECT_EQ(next[2], PerThread);
}

namespace {

struct TraceCase {
    unsigned flags;
    const char* path;
    const char* expected;  // null: nothing traced
};

}  // namespace

TEST_F(LogFile, FileOperationsAreTracedByTheirFlags) {
    // A history file is recognised by its last path component, after a slash or a backslash:
    // "/d/hi0001" counts and "/hi/data" does not. With LogAllOps alone everything is called a
    // general file; with both flags only history files are traced.
    const TraceCase cases[] = {
        {0, "/d/hi0001", nullptr},
        {Logger::LogHistory, "/d/hi0001", " rd history file '/d/hi0001' "},
        {Logger::LogHistory, "d\\h1x", " rd history file 'd\\h1x' "},
        {Logger::LogHistory, "/hi/data", nullptr},
        {Logger::LogAllOps, "/d/data", " rd general file '/d/data' "},
        {Logger::LogAllOps, "/d/hi0001", " rd general file '/d/hi0001' "},
        {Logger::LogHistory | Logger::LogAllOps, "/d/data", nullptr},
        {Logger::LogHistory | Logger::LogAllOps, "/d/h1", " rd history file '/d/h1' "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.flags) + " " + c.path);
        startAt(c.flags);  // level 0: only LogAlways entries reach the file
        log.logFileops(c.path, "rd");
        log.stop();
        auto written = entries();
        // Drops the line that stop wrote, leaving what the trace itself produced.
        written.pop_back();  // "Logging stopped"
        if (c.expected)
            EXPECT_EQ(written, std::vector<std::string>{c.expected});
        else
            EXPECT_TRUE(written.empty());
        // The cases share one path, so the file is removed to keep one case's lines out of the
        // next.
        std::filesystem::remove(path);
    }
}

TEST_F(LogFile, ValuesAreWrittenUnderTheirTitleInKeyOrder) {
    startAt(2);
    // Passed with port first but expected with home first, since the values come out sorted by
    // key.
    log.writeValues(2, "Options", {{"port", "5093"}, {"home", "/opt"}});
    // Level 3 is above the log's 2, which must suppress the title as well as the values.
    log.writeValues(3, "Hidden", {{"a", "b"}});
    const std::vector<std::string> expected = {"Options", "    home: /opt", "    port: 5093"};
    EXPECT_EQ(entries(), expected);
}

namespace {

// Data files checked at level 25 with the corruption check on.
class DataFileCheck : public LogFile {
protected:
    void SetUp() override { startAt(25 | Logger::LogCheckCorruption); }

    // What one check logged.
    std::vector<std::string> check(const std::string& name, const char* operation = "copy") {
        // The log keeps growing during a test, so only the entries beyond this count belong to the
        // check. Level announcements made earlier are left out the same way.
        const size_t before = entries().size();
        log.checkFileContents(data.file(name).c_str(), operation);
        const auto all = entries();
        return {all.begin() + static_cast<long>(before), all.end()};
    }

    // Kept apart from the log's own directory, so checked names cannot meet the log file.
    TempDir data;
};

}  // namespace

TEST_F(DataFileCheck, ContentsAreJudgedByTheirFirstBytes) {
    // The quoted sample is at most the first seven bytes, the length of "BINDATA", and shorter for
    // a shorter file. The cases count \x7f, \xff and line ends as ASCII, but not \x01. In "late"
    // the \x01 is byte 257, just past the part that is examined.
    const struct {
        const char* name;
        std::string content;
        const char* expected;  // with %s for the checked path
    } cases[] = {
        {"tokens", "BINDATA\x01\x02\x03", "File '%s' operation 'copy' is OK 'BINDATA'"},
        {"text", "TXTDATA rest\n", "File '%s' operation 'copy' is OK 'TXTDATA'"},
        {"ascii", "hello world\r\n\x7f\xff", "File '%s' operation 'copy' all ascii 'hello w'"},
        {"binary", "hello\x01world",
         "File '%s' operation 'copy' does not begin with expected data or does not contain only ASCII data "
         "'hello\x01w'"},
        {"short", "ab", "File '%s' operation 'copy' all ascii 'ab'"},
        // Only the first 256 bytes count.
        {"late", std::string(256, 'a') + "\x01", "File '%s' operation 'copy' all ascii 'aaaaaaa'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = data.write(c.name, c.content);
        char expected[512];
        // The expected text serves as the format here, which puts the checked path in place of its
        // %s.
        std::snprintf(expected, sizeof expected, c.expected, path.c_str());
        EXPECT_EQ(check(c.name), std::vector<std::string>{expected});
    }
}

TEST_F(DataFileCheck, CopiesMissingAndEmptyFiles) {
    // "cached1" itself does not exist. The check falls back to the name with n appended, and for
    // "cached2" to the one with c, and reports the file it found.
    const std::string newCopy = data.write("cached1n", "TXTDATA");
    EXPECT_EQ(check("cached1"), std::vector<std::string>{"File '" + newCopy + "' operation 'copy' is OK 'TXTDATA'"});
    const std::string current = data.write("cached2c", "TXTDATA");
    // A null operation is reported as 'unknown'.
    EXPECT_EQ(check("cached2", nullptr),
              std::vector<std::string>{"File '" + current + "' operation 'unknown' is OK 'TXTDATA'"});
    EXPECT_EQ(check("absent", "rename"),
              std::vector<std::string>{"File '" + data.file("absent") + "' does not exist (rename)"});

    const std::string empty = data.write("empty", "");
    EXPECT_TRUE(check("empty").empty());
    // The corruption flag is repeated because the whole word is passed anew. Without
    // LogCheckEmptyFiles, the same empty file gave no entry just above.
    log.setLevel(25 | Logger::LogCheckCorruption | Logger::LogCheckEmptyFiles);
    EXPECT_EQ(check("empty", "close"), std::vector<std::string>{"File '" + empty + "' is empty when close"});
}

TEST_F(DataFileCheck, FilesThatHoldNoDataAreSkipped) {
    for (const char* name :
         {"dd0001", "pic.gif", "notes.txt", "arch.zip", "p/conf/setup", "q/conf/v6data/setup"}) {
        SCOPED_TRACE(name);
        // These bytes are neither a known beginning nor ASCII, so a file that was not skipped
        // would produce an entry and fail the test.
        data.write(name, "\x01\x02");
        EXPECT_TRUE(check(name).empty());
    }
    std::filesystem::create_directory(data.file("sub"));
    EXPECT_TRUE(check("sub").empty());

    // Configuration inside a data tree is data.
    data.write("v/v6data/conf/x", "\x01");
    // The order of the directories decides: conf below v6data is checked, while
    // "q/conf/v6data/setup", with conf above it, is skipped.
    EXPECT_EQ(check("v/v6data/conf/x").size(), 1u);
    // Without the corruption flag nothing is checked.
    log.setLevel(25);
    EXPECT_TRUE(check("v/v6data/conf/x").empty());
}

TEST(ProcessLog, OneLoggerAndAssertionsAreLoggedWithoutStopping) {
    EXPECT_EQ(&Logger::getLogger(), &Logger::getLogger());
    TempDir dir;
    Logger& log = Logger::getLogger();
    // The log runs at level 0, so the assertion lines must be written at a level that passes even
    // there.
    ASSERT_EQ(log.start(dir.file("assert.log").c_str(), 0), nullptr);
    zek_assert_fn("count is negative", "general/Thing.cpp", 42);
    zek_assert_fn(nullptr, "general/Other.cpp", 7);
    // Ends the shared logger's file so that later tests do not write to it. Unlike stop, it leaves
    // no "Logging stopped" line, as the two expected entries show.
    log.reset();
    const std::vector<std::string> expected = {"ASSERTION FAILED, Line 42, general/Thing.cpp: count is negative",
                                               "ASSERTION FAILED, Line 7, general/Other.cpp: No information available."};
    EXPECT_EQ(entriesOf(dir.file("assert.log")), expected);
}

namespace {

// A log at level 3 beside a log4cxx configuration whose appender writes
// "<LEVEL> <message>" lines to a file.
class Forwarding : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(log.start(dir.file("program.log").c_str(), 3), nullptr); }
    void TearDown() override {
        // Both settings are global to the process; left in place, they would make later tests
        // forward their entries too.
        log4cxx::LogManager::resetConfiguration();
        Logger::loggerXConfigured = false;
    }

    // Loads a configuration that gives the product's logger `level` (none
    // when null) under a root logger at DEBUG.
    void configure(const char* level) {
        // The product logger is null while this flag is off, so it is raised just long enough to
        // read the name. Tests turn it on themselves after configuring.
        Logger::loggerXConfigured = true;
        const std::string name = Debug::getLogger()->getName();
        Logger::loggerXConfigured = false;
        std::string xml =
            "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
            "<log4j:configuration xmlns:log4j=\"http://jakarta.apache.org/log4j/\">\n"
            "  <appender name=\"file\" class=\"org.apache.log4j.FileAppender\">\n"
            "    <param name=\"File\" value=\"" + forwarded + "\"/>\n"
            "    <layout class=\"org.apache.log4j.PatternLayout\">\n"
            "      <param name=\"ConversionPattern\" value=\"%p %m%n\"/>\n"
            "    </layout>\n"
            "  </appender>\n";
        // The logger's name is read at run time, so the configuration addresses whatever logger
        // the product uses. Without this element it has no level of its own, only the root's
        // DEBUG.
        if (level) xml += "  <logger name=\"" + name + "\"><level value=\"" + level + "\"/></logger>\n";
        xml +=
            "  <root><priority value=\"DEBUG\"/><appender-ref ref=\"file\"/></root>\n"
            "</log4j:configuration>\n";
        const std::string path = dir.write("log.xml", xml);
        ASSERT_EQ(log4cxx::xml::DOMConfigurator::configure(path), log4cxx::spi::ConfigurationStatus::Configured);
    }

    // Writes entries at several levels and gives what reached log4cxx.
    std::vector<std::string> writeAll() {
        log.writeLn(1, "one");
        log.writeLn(3, "three");
        log.writeLn(Logger::LogAlways, "always");
        log.writeLn(4, "four");
        log.write(20, "trace %d", 20);
        log.writeContinued(20, " continued");
        // Resetting closes the appender, so its output is complete before the file is read. A test
        // therefore needs to configure again before another round.
        log4cxx::LogManager::resetConfiguration();
        return std::filesystem::exists(forwarded) ? linesOf(TempDir::read(forwarded)) : std::vector<std::string>{};
    }

    TempDir dir;
    std::string forwarded = dir.file("forwarded.log");
    Logger log;
};

}  // namespace

TEST_F(Forwarding, EntriesGoToTheProductLoggerAtInfoOrDebugWhatEverTheLogLevel) {
    configure("DEBUG");
    Logger::loggerXConfigured = true;
    EXPECT_EQ(Debug::getLogLevel(), log4cxx::Level::DEBUG_INT);
    const std::string pid = "(PID " + std::to_string(getpid()) + "): C/S : ";
    // Levels 1, 3 and LogAlways arrive as INFO, levels 4 and 20 as DEBUG. The continued piece
    // carries no process prefix, and its own leading space follows the one from the pattern, hence
    // the two spaces.
    const std::vector<std::string> expected = {
        "INFO " + pid + "one",   "INFO " + pid + "three",       "INFO " + pid + "always",
        "DEBUG " + pid + "four", "DEBUG " + pid + "trace 20", "DEBUG  continued"};
    EXPECT_EQ(writeAll(), expected);
    // The file still takes only what passes its level.
    const std::vector<std::string> inFile = {"one", "three", "always"};
    EXPECT_EQ(entriesOf(dir.file("program.log")), inFile);
}

TEST_F(Forwarding, TheProductLoggersOwnLevelDecides) {
    configure("INFO");
    Logger::loggerXConfigured = true;
    EXPECT_EQ(Debug::getLogLevel(), log4cxx::Level::INFO_INT);
    const std::string pid = "(PID " + std::to_string(getpid()) + "): C/S : ";
    // The entries at levels 4 and 20 would be DEBUG, which lies below the logger's own INFO, so
    // they are missing here.
    const std::vector<std::string> expected = {"INFO " + pid + "one", "INFO " + pid + "three",
                                               "INFO " + pid + "always"};
    EXPECT_EQ(writeAll(), expected);
}

TEST_F(Forwarding, NothingIsForwardedWithoutAnOwnLevelOtherThanOffOrWithoutTheConfiguration) {
    // The three ways to get nothing: no level of its own, although the root is at DEBUG; the level
    // OFF; and a usable DEBUG level with the flag off. The first and the last report level 0,
    // while OFF reports its own value.
    const struct {
        const char* level;
        bool configured;
        int logLevel;
    } cases[] = {{nullptr, true, 0}, {"OFF", true, log4cxx::Level::OFF_INT}, {"DEBUG", false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.level ? c.level : "no level");
        configure(c.level);
        Logger::loggerXConfigured = c.configured;
        EXPECT_EQ(Debug::getLogLevel(), c.logLevel);
        // The logger is available exactly when the flag is on, even where its level lets nothing
        // through.
        EXPECT_EQ(Debug::getLogger() != nullptr, c.configured);
        EXPECT_TRUE(writeAll().empty());
    }
}

TEST(ProcessLog, LinesOfTheUnitsBelowTheLogReachIt) {
    TempDir dir;
    Logger& log = Logger::getLogger();
    ASSERT_EQ(log.start(dir.file("hooks.log").c_str(), 3), nullptr);
    // logLine is the hook for units that do not use the logger directly. Its text must arrive
    // formatted, and at level 3 only the LogLineAlways line passes.
    logLine(LogLineAlways, "dbg interrupted %d", 10);
    logLine(LogLineTrace, "below the level");
    log.reset();
    const std::vector<std::string> expected = {"dbg interrupted 10"};
    EXPECT_EQ(entriesOf(dir.file("hooks.log")), expected);
}
