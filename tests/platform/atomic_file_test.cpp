/*
 * Checks an atomic file write by what it leaves on disk: the target's bytes, its mode and the
 * number of entries in its folder. The fixture gives each test a folder under HOME, named after
 * the test. The entry counts hold only while nothing else writes there.
 */
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class AtomicFileTest : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::path(std::getenv("HOME")) / testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(dir_);
    }
    static std::string read(const fs::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static mode_t modeOf(const fs::path& file)
    {
        struct stat status {};
        ::stat(file.c_str(), &status);
        return status.st_mode & 07777;
    }
    std::size_t entries() const
    {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {}));
    }
    fs::path dir_;
};

TEST_F(AtomicFileTest, ReplacesTheFileWholeWithAPrivateOne)
{
    const auto target = dir_ / "state.json";
    // Longer than the 9 new bytes, so writing over it without truncating would leave a tail that
    // the comparison catches.
    std::ofstream(target) << "old content that is longer";
    ::chmod(target.c_str(), 0644);
    // With the umask cleared, the 0600 seen below must come from the write itself.
    const mode_t previousMask = ::umask(0);
    platform::writeFileAtomically(target, std::string("new\0bytes", 9));
    ::umask(previousMask);
    EXPECT_EQ(read(target), std::string("new\0bytes", 9));
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(entries(), 1u);  // no temporary file left behind
}

TEST_F(AtomicFileTest, FailureLeavesNothingBehind)
{
    // This directory is the single entry counted below; a leftover temporary file would make it
    // two.
    fs::create_directory(dir_ / "occupied");
    EXPECT_THROW(platform::writeFileAtomically(dir_ / "occupied", "x"), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(dir_ / "occupied"));
    EXPECT_EQ(entries(), 1u);
    EXPECT_THROW(platform::writeFileAtomically(dir_ / "missing/file", "x"), fs::filesystem_error);
}

}  // namespace
