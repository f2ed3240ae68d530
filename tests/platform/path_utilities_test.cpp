/*
 * Tests three path helpers: one tells whether a path is absolute, one tidies a path as text alone,
 * and one follows symbolic links on disk. The last needs real folders and links, which its test
 * makes in a scratch folder.
 */
#include "platform/path_utilities.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/scratch_folder.h"

namespace fs = std::filesystem;

namespace {

TEST(PathUtilities, OnlyALeadingSlashMakesAPathAbsolute)
{
    EXPECT_TRUE(platform::isAbsolutePath("/"));
    EXPECT_TRUE(platform::isAbsolutePath("/Applications/Quillbox.app"));
    // The tilde is not expanded; it is an ordinary character here.
    EXPECT_FALSE(platform::isAbsolutePath("~/Applications/Quillbox.app"));
    EXPECT_FALSE(platform::isAbsolutePath("~"));
    EXPECT_FALSE(platform::isAbsolutePath("Applications"));
    EXPECT_FALSE(platform::isAbsolutePath(""));
}

TEST(PathUtilities, StandardisingIsTextual)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"/a/b/", "/a/b"},
        {"/a//b///", "/a/b"},
        {"/a/./b/.", "/a/b"},
        {"/a/b/../c", "/a/c"},
        {"/a/..", "/"},
        {"/..", "/"},
        {"/", "/"},
        {"/a/b.app/..", "/a"},
        {"/x.app/Contents/MacOS/../../", "/x.app"},
    };
    // A trailing slash left in place would fail, since fs::path treats "/a/b/" and "/a/b" as
    // different.
    for (const auto& c : cases) EXPECT_EQ(platform::standardizedPath(c.in), fs::path(c.out)) << c.in;
}

TEST(PathUtilities, ResolvesLinksInExistingPartsAndKeepsAMissingTail)
{
    const qb::test::ScratchFolder scratch;
    const fs::path& root = scratch.path();
    fs::create_directories(root / "real" / "inner");
    fs::create_directory_symlink(root / "real", root / "via");
    // The link names itself, so following it has no end and must throw.
    fs::create_directory_symlink("loop", root / "loop");

    EXPECT_EQ(platform::resolvingSymlinksInPath(root / "via" / "inner"), root / "real" / "inner");
    // "missing" does not exist, yet the ".." after it still cancels it, and "via" has become
    // "real".
    EXPECT_EQ(platform::resolvingSymlinksInPath(root / "via" / "missing" / ".." / "x.app"),
              root / "real" / "x.app");
    EXPECT_EQ(platform::resolvingSymlinksInPath(root / "real" / "inner" / "new.app"),
              root / "real" / "inner" / "new.app");
    EXPECT_THROW(platform::resolvingSymlinksInPath(root / "loop" / "x"), fs::filesystem_error);
}

}  // namespace
