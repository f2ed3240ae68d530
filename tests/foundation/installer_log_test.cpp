/*
 * Checks the installer's log file: reset starts it afresh with one session line, write appends a
 * timestamped record, and a log that cannot be opened costs a line on stderr rather than an
 * exception. The fixture removes the log's directory before each test, so a test sets up its own
 * starting point, such as an old file or a directory in the way. Most tests then read the file
 * back through contents and strip the checked timestamps with withoutTimestamps, which leaves
 * exact text to compare.
 */
#include "foundation/installer_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Matches exactly 20 characters, and only their shape: digits that form no real date would pass
// too.
const std::regex timestampForm("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}Z");

class InstallerLogTest : public testing::Test {
protected:
    void SetUp() override { fs::remove_all(InstallerLog::url().parent_path()); }

    static std::string contents()
    {
        std::ifstream in(InstallerLog::url(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static mode_t mode()
    {
        struct stat status {};
        ::stat(InstallerLog::url().c_str(), &status);
        return status.st_mode & 07777;
    }
    // The records' texts after checking and removing each leading timestamp:
    // "TS text\n" becomes "text\n".
    static std::string withoutTimestamps(const std::string& log)
    {
        std::string result;
        std::size_t start = 0;
        while (start < log.size()) {
            std::size_t end = log.find('\n', start);
            // Without a final line feed the rest counts as one line: for "abc", end becomes 2, the
            // piece is all three bytes, and start moves to 3, which ends the loop.
            if (end == std::string::npos) end = log.size() - 1;
            std::string line = log.substr(start, end + 1 - start);
            // Four leading spaces mark a continuation line, which has no timestamp and keeps its
            // indent. Any other line needs 20 characters of timestamp, a space and at least its
            // line feed, so an empty record is 22 bytes long.
            if (!line.starts_with("    ")) {
                EXPECT_TRUE(line.size() > 21 && std::regex_match(line.substr(0, 20), timestampForm) &&
                            line[20] == ' ')
                    << line;
                line.erase(0, 21);
            }
            result += line;
            start = end + 1;
        }
        return result;
    }
};

TEST_F(InstallerLogTest, RecordsIndentContinuationLinesAndKeepEverythingElse)
{
    // The record's own line feed is added even when the message ends with one, so that message
    // gains an empty indented line. In the last case F0 9F 93 is the start of a four-byte
    // character and turns into a single U+FFFD.
    const std::pair<std::string, std::string> cases[] = {
        {"a\nb", "a\n    b\n"},
        {"ends with a line feed\n", "ends with a line feed\n    \n"},
        {"", "\n"},
        {"crlf\r\nnext", "crlf\r\n    next\n"},
        {"tab\tbell\x07 caf\xC3\xA9", "tab\tbell\x07 caf\xC3\xA9\n"},
        // Bytes that are not UTF-8 keep the line, each broken sequence shown as U+FFFD.
        {"caf\xE9\nv\xF0\x9F\x93 \xFF", "caf\xEF\xBF\xBD\n    v\xEF\xBF\xBD \xEF\xBF\xBD\n"},
    };
    for (const auto& [message, stored] : cases) {
        // Starting over per case leaves just the session line and one record in the file.
        InstallerLog::reset();
        InstallerLog::write(message);
        EXPECT_EQ(withoutTimestamps(contents()), "Installer session started\n" + stored) << message;
    }
}

TEST_F(InstallerLogTest, ResetReplacesAnyOldLogWithOnePrivateLine)
{
    fs::create_directories(InstallerLog::url().parent_path());
    std::ofstream(InstallerLog::url()) << "old line one\nold line two\n";
    ::chmod(InstallerLog::url().c_str(), 0644);
    InstallerLog::reset();
    const std::string log = contents();
    EXPECT_EQ(withoutTimestamps(log), "Installer session started\n");
    // 20 bytes of timestamp, a space, 25 of text and a line feed: 47 in all.
    EXPECT_EQ(log.size(), 20u + 1 + 25 + 1);
    EXPECT_EQ(mode(), 0600u);
    // The log is alone in its directory, so replacing it left no temporary or backup file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(InstallerLog::url().parent_path()), {}), 1);
}

TEST_F(InstallerLogTest, WriteCreatesAMissingDirectoryAndPrivateFile)
{
    // No reset comes first: write has to create the directory itself, and it adds no session line.
    InstallerLog::write("first record");
    EXPECT_EQ(withoutTimestamps(contents()), "first record\n");
    EXPECT_EQ(mode(), 0600u);
}

TEST_F(InstallerLogTest, WriteAppendsAndKeepsTheModeOfAnExistingFile)
{
    fs::create_directories(InstallerLog::url().parent_path());
    std::ofstream(InstallerLog::url()) << "kept\n";
    ::chmod(InstallerLog::url().c_str(), 0644);
    InstallerLog::write("appended");
    const std::string log = contents();
    // Must hold before the substr below, which skips these five bytes because the old line has no
    // timestamp to strip.
    ASSERT_TRUE(log.starts_with("kept\n"));
    EXPECT_EQ(withoutTimestamps(log.substr(5)), "appended\n");
    EXPECT_EQ(mode(), 0644u);
}

TEST_F(InstallerLogTest, ADirectoryAtTheLogPathCostsOneSystemLogLinePerCall)
{
    fs::create_directories(InstallerLog::url());
    testing::internal::CaptureStderr();
    InstallerLog::reset();
    InstallerLog::write("lost");
    InstallerLog::write("lost too");
    const std::string systemLog = testing::internal::GetCapturedStderr();

    const std::string initialize = "Quillbox Installer could not initialize its log: ";
    const std::string write = "Quillbox Installer could not write its log: ";
    // One line from reset and two from write; a retry that logged again would raise the count.
    EXPECT_EQ(std::count(systemLog.begin(), systemLog.end(), '\n'), 3) << systemLog;
    ASSERT_NE(systemLog.find(initialize), std::string::npos) << systemLog;
    EXPECT_LT(systemLog.find(initialize), systemLog.find(write)) << systemLog;
    // Searching from one past the first match finds the second write's message.
    EXPECT_NE(systemLog.find(write, systemLog.find(write) + 1), std::string::npos) << systemLog;
    EXPECT_TRUE(fs::is_directory(InstallerLog::url()));
    EXPECT_TRUE(fs::is_empty(InstallerLog::url()));
    EXPECT_EQ(std::distance(fs::directory_iterator(InstallerLog::url().parent_path()), {}), 1);
}

TEST_F(InstallerLogTest, ConcurrentWritersProduceWholeRecords)
{
    constexpr int threads = 4;
    constexpr int records = 200;
    // Done before any thread starts, so the session line is certain to come first.
    InstallerLog::reset();
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t) {
        // The writer's number is captured by value, since the loop goes on changing t while the
        // thread runs.
        writers.emplace_back([t] {
            for (int i = 0; i < records; ++i)
                InstallerLog::write("writer " + std::to_string(t) + " record " + std::to_string(i) +
                                    "\nsecond line " + std::to_string(t) + "/" + std::to_string(i));
        });
    }
    for (auto& writer : writers) writer.join();

    std::istringstream lines(withoutTimestamps(contents()));
    std::string first;
    std::string second;
    std::getline(lines, first);
    // The record number expected next from each writer.
    std::vector<int> next(threads, 0);
    int total = 0;
    // Reads a record as a pair of lines. If another writer's text got between the two, the pair
    // would fail the checks below.
    while (std::getline(lines, first) && std::getline(lines, second)) {
        int t = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(first.c_str(), "writer %d record %d", &t, &i), 2) << first;
        // The bounds are asserted because t, read from the file, indexes next.
        ASSERT_GE(t, 0);
        ASSERT_LT(t, threads);
        EXPECT_EQ(i, next[t]++);  // each writer's records in its own order
        EXPECT_EQ(second, "    second line " + std::to_string(t) + "/" + std::to_string(i));
        ++total;
    }
    // The loop simply stops at the end of the file, so lost records show up only in this count of
    // 800.
    EXPECT_EQ(total, threads * records);
}

}  // namespace
