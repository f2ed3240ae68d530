// UUIDs, timestamps, the home directory and the system-log line.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "platform/home_directory.h"
#include "platform/iso8601.h"
#include "platform/system_log.h"
#include "platform/uuid.h"

namespace {

// The third group starts with the version digit 4 and the fourth with 8, 9, A or B, the variant
// bits. A repeated value would leave the set smaller than 100.
TEST(Uuid, CanonicalUpperCaseVersion4)
{
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto uuid = platform::uuidString();
        EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Iso8601, UtcWithWholeSeconds)
{
    using namespace std::chrono;
    // The 999 ms show that the fraction is cut off, not rounded: 48.999 s gives 48.
    const auto moment = sys_days{2026y / December / 14} + 7h + 17min + 48s + 999ms;
    EXPECT_EQ(platform::iso8601Timestamp(moment), "2026-12-14T07:17:48Z");
    EXPECT_EQ(platform::iso8601Timestamp(system_clock::time_point{}), "1970-01-01T00:00:00Z");
    EXPECT_EQ(platform::iso8601Timestamp().size(), 20u);
}

TEST(HomeDirectory, HomeVariableElseThePasswordDatabase)
{
    // A copy, because the pointer from getenv() may not outlive unsetenv().
    const std::string home = std::getenv("HOME");
    EXPECT_EQ(platform::homeDirectory(), home);
    unsetenv("HOME");
    const passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    // Kept in a variable so that HOME is back before the comparison.
    const auto fromDatabase = platform::homeDirectory();
    setenv("HOME", home.c_str(), 1);
    EXPECT_EQ(fromDatabase, entry->pw_dir);
}

TEST(SystemLog, OneLineOnStandardError)
{
    testing::internal::CaptureStderr();
    platform::systemLog("first\nsecond");
    const std::string written = testing::internal::GetCapturedStderr();
    EXPECT_NE(written.find("first second\n"), std::string::npos) << written;
    // The first line break is also the last character. On empty output both sides would be npos,
    // so the check above is what notices a missing line.
    EXPECT_EQ(written.find('\n'), written.size() - 1);
}

}  // namespace
