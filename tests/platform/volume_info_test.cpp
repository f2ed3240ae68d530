#include "platform/volume_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/scratch_folder.h"
#include "support/unprivileged_child.h"

namespace fs = std::filesystem;

namespace {

TEST(VolumeInfo, MatchesTheFileSystemOfThePath)
{
    const fs::path home = std::getenv("HOME");
    struct stat status {};
    struct statvfs volume {};
    ASSERT_EQ(stat(home.c_str(), &status), 0);
    ASSERT_EQ(statvfs(home.c_str(), &volume), 0);

    const platform::VolumeInfo info = platform::volumeInfo(home);
    EXPECT_EQ(info.identifier, status.st_dev);
    EXPECT_FALSE(info.isReadOnly);
    EXPECT_GT(info.availableCapacity, 0);
    // Free space moves while the test runs; the figure must be of the same order.
    const double expected = static_cast<double>(volume.f_bavail) * static_cast<double>(volume.f_frsize);
    EXPECT_NEAR(static_cast<double>(info.availableCapacity), expected, expected * 0.05 + 1e8);

    EXPECT_NE(platform::volumeInfo("/proc").identifier, info.identifier);
    EXPECT_THROW(platform::volumeInfo(home / "missing"), fs::filesystem_error);
}

TEST(VolumeInfo, ReadOnlyMountIsReportedAndAFinalLinkCanBeJudgedWhereItLies)
{
    const qb::test::ScratchFolder scratch;
    const fs::path& root = scratch.path();
    fs::create_directories(root / "mounted");
    fs::create_directory_symlink(root / "mounted", root / "link");
    const auto report = qb::test::runInChild([&]() -> std::string {
        if (!qb::test::remountReadOnlyInPrivateNamespace(root / "mounted")) return "unsupported";
        return std::to_string(platform::volumeInfo(root / "mounted").isReadOnly) +
               std::to_string(platform::volumeInfo(root / "link").isReadOnly) +
               std::to_string(platform::volumeInfo(root / "link", platform::FinalLink::noFollow).isReadOnly) +
               std::to_string(platform::volumeInfo(root).isReadOnly);
    });
    ASSERT_TRUE(report.completed) << report.text;
    if (report.text == "unsupported") GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(report.text, "1100");
}

}  // namespace
