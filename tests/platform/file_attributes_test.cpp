/*
 * Checks what is reported about single file system entries: their kind, identity, modification
 * date and whether the current user may write to them. The first tests build entries in a scratch
 * folder, and one compares the result with lstat. The last needs a child process without root's
 * rights, because root passes permission checks that the test expects to fail.
 */
#include "platform/file_attributes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/scratch_folder.h"
#include "support/unprivileged_child.h"

namespace fs = std::filesystem;

namespace {

TEST(FileAttributes, DescribeEachKindOfEntryWithoutFollowingAFinalLink)
{
    const qb::test::ScratchFolder scratch;
    const fs::path& root = scratch.path();
    std::ofstream(root / "file") << "x";
    fs::create_directory(root / "dir");
    fs::create_directory_symlink(root / "dir", root / "link-to-dir");
    // The target is never created, so this link tells apart checks that look at the link from
    // checks that follow it.
    fs::create_symlink(root / "missing", root / "dangling");

    const auto file = platform::attributesOfItem(root / "file");
    EXPECT_TRUE(file.isRegularFile);
    EXPECT_FALSE(file.isDirectory || file.isSymbolicLink);

    const auto dir = platform::attributesOfItem(root / "dir");
    EXPECT_TRUE(dir.isDirectory);
    EXPECT_FALSE(dir.isSymbolicLink || dir.isRegularFile);

    const auto link = platform::attributesOfItem(root / "link-to-dir");
    EXPECT_TRUE(link.isSymbolicLink);
    EXPECT_FALSE(link.isDirectory) << "the link itself is described";
    // A link has an inode of its own; equal numbers would mean that the link had been followed.
    EXPECT_NE(link.fileNumber, dir.fileNumber);

    EXPECT_TRUE(platform::itemExists(root / "dangling"));
    EXPECT_TRUE(platform::attributesOfItem(root / "dangling").isSymbolicLink);
    EXPECT_FALSE(platform::itemExists(root / "missing"));
    // For a missing entry the existence check answers false, while asking for its attributes
    // throws.
    EXPECT_THROW(platform::attributesOfItem(root / "missing"), fs::filesystem_error);
}

TEST(FileAttributes, ReportFileNumberDeviceAndNanosecondDate)
{
    const qb::test::ScratchFolder scratch;
    const fs::path& root = scratch.path();
    const fs::path file = root / "file";
    std::ofstream(file) << "x";
    // The first time is the access time and the second the modification time. They differ only in
    // nanoseconds, so mixing them up or cutting to whole seconds fails the comparison.
    const struct timespec times[2] = {{1'700'000'000, 123'456'789}, {1'700'000'000, 987'654'321}};
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    struct stat status {};
    ASSERT_EQ(lstat(file.c_str(), &status), 0);

    const auto attributes = platform::attributesOfItem(file);
    EXPECT_EQ(attributes.fileNumber, status.st_ino);
    EXPECT_EQ(attributes.volumeIdentifier, status.st_dev);
    EXPECT_EQ(attributes.modificationDate.time_since_epoch(),
              std::chrono::seconds(1'700'000'000) + std::chrono::nanoseconds(987'654'321));
}

TEST(FileAttributes, WritabilityFollowsThePermissionsOfTheUser)
{
    qb::test::UnprivilegedArea area;
    const fs::path open = area.writable() / "open";
    const fs::path closed = area.writable() / "closed";
    fs::create_directory(open);
    fs::create_directory(closed);
    // Takes the write bit from everyone, the owner included.
    fs::permissions(closed, fs::perms(0555));
    // The files belong to root when the tests run as root; the child is nobody.
    const auto report = qb::test::runAsUnprivilegedUser([&] {
        // Each bool becomes the digit 1 or 0, so the expected "100" reads as writable, not
        // writable for the closed folder, and not writable for the missing one.
        return std::to_string(platform::isWritableFile(area.writable())) +
               std::to_string(platform::isWritableFile(closed)) +
               std::to_string(platform::isWritableFile(area.writable() / "missing"));
    });
    ASSERT_TRUE(report.completed) << report.text;
    EXPECT_EQ(report.text, "100");
    // Asked in the test process itself, which created this folder.
    EXPECT_TRUE(platform::isWritableFile(open));
}

}  // namespace
