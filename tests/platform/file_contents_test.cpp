/*
 * Checks reading a whole file into a string, with and without an upper bound on its size. Contents
 * must come back byte for byte. Missing entries, directories, pipes and files past the bound must
 * throw a filesystem_error.
 */
#include "platform/file_contents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/scratch_folder.h"

namespace fs = std::filesystem;

namespace {

TEST(FileContents, ReadsRegularFilesWholeAndRefusesOtherItems)
{
    const qb::test::ScratchFolder scratch;
    const fs::path& root = scratch.path();
    std::string bytes(200'000, '\0');
    // 7 is odd, so the pattern runs through all 256 byte values, NUL included, before it repeats.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
    std::ofstream(root / "data", std::ios::binary) << bytes;
    std::ofstream(root / "empty");
    // The pipe has no writer, so an ordinary blocking open for reading would wait forever.
    ASSERT_EQ(mkfifo((root / "pipe").c_str(), 0600), 0);

    EXPECT_EQ(platform::readFileContents(root / "data"), bytes);
    EXPECT_EQ(platform::readFileContents(root / "empty"), "");
    EXPECT_THROW(platform::readFileContents(root / "missing"), fs::filesystem_error);
    EXPECT_THROW(platform::readFileContents(root), fs::filesystem_error);
    EXPECT_THROW(platform::readFileContents(root / "pipe"), fs::filesystem_error) << "and does not block";
}

TEST(FileContents, ReadsAFileUpToItsBoundAndRefusesALargerOne)
{
    const qb::test::ScratchFolder scratch;
    const fs::path file = scratch.path() / "data";
    std::ofstream(file, std::ios::binary) << std::string(100'000, 'x');

    // The bound is inclusive: a file of exactly 100,000 bytes is still read.
    EXPECT_EQ(platform::readFileContents(file, 100'000).size(), 100'000u);
    // Caught by hand because the error code matters here, not just the exception type.
    try {
        platform::readFileContents(file, 99'999);
        ADD_FAILURE() << "a file one byte past the bound was read";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::file_too_large);
    }
}

}  // namespace
