#include "platform/temporary_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "support/unprivileged_child.h"

namespace fs = std::filesystem;

namespace {

// Points TMPDIR at a fresh directory for one test and restores it afterwards.
class TemporaryDirectoryTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (const char* tmpdir = std::getenv("TMPDIR")) saved_ = tmpdir;
        base_ = fs::path(std::getenv("HOME")) / ("tmpdir-" + std::to_string(counter_++));
        fs::create_directories(base_);
        setenv("TMPDIR", base_.c_str(), 1);
        expected_ = base_ / ("quillbox-" + std::to_string(geteuid()));
    }
    void TearDown() override { setenv("TMPDIR", saved_.c_str(), 1); }

    static void expectRefused(const char* why)
    {
        try {
            platform::temporaryDirectory();
            ADD_FAILURE() << "accepted " << why;
        } catch (const std::system_error& error) {
            EXPECT_NE(std::string(error.what()).find("quillbox-"), std::string::npos) << error.what();
        }
    }

    fs::path base_;
    fs::path expected_;

private:
    std::string saved_;
    static inline int counter_ = 0;
};

struct stat lstatOf(const fs::path& path)
{
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0);
    return status;
}

TEST_F(TemporaryDirectoryTest, CreatesAPrivateDirectoryNamedForTheUser)
{
    EXPECT_EQ(platform::temporaryDirectory(), expected_);
    const struct stat status = lstatOf(expected_);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(status.st_uid, geteuid());

    fs::create_directory(expected_ / "kept");
    EXPECT_EQ(platform::temporaryDirectory(), expected_) << "a second call reuses the directory";
    EXPECT_TRUE(fs::exists(expected_ / "kept"));
}

TEST_F(TemporaryDirectoryTest, IgnoresTheUmaskAndATrailingSeparator)
{
    setenv("TMPDIR", (base_.string() + "/").c_str(), 1);
    const mode_t previous = umask(0277);
    const fs::path made = platform::temporaryDirectory();
    umask(previous);
    EXPECT_EQ(made, expected_);
    EXPECT_EQ(lstatOf(expected_).st_mode & 07777, 0700u);
}

TEST_F(TemporaryDirectoryTest, RefusesAWiderMode)
{
    fs::create_directory(expected_);
    fs::permissions(expected_, fs::perms(0755));
    expectRefused("a 0755 directory");
    EXPECT_EQ(lstatOf(expected_).st_mode & 07777, 0755u) << "the existing entry is left as it is";
}

TEST_F(TemporaryDirectoryTest, RefusesASymbolicLinkEvenToAPrivateDirectory)
{
    const fs::path target = base_ / "elsewhere";
    fs::create_directory(target);
    fs::permissions(target, fs::perms(0700));
    fs::create_directory_symlink(target, expected_);
    expectRefused("a symbolic link");
}

TEST_F(TemporaryDirectoryTest, RefusesAPlainFile)
{
    {
        std::FILE* file = std::fopen(expected_.c_str(), "w");
        std::fclose(file);
    }
    expectRefused("a plain file");
}

TEST_F(TemporaryDirectoryTest, RefusesADirectoryOfAnotherUser)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the directory away";
    fs::create_directory(expected_);
    fs::permissions(expected_, fs::perms(0700));
    ASSERT_EQ(chown(expected_.c_str(), 65534, 65534), 0);
    expectRefused("another user's directory");
}

TEST_F(TemporaryDirectoryTest, FailsClearlyWhenTheBaseIsMissing)
{
    setenv("TMPDIR", (base_ / "missing").c_str(), 1);
    expectRefused("a missing TMPDIR");
}

TEST(TemporaryDirectory, EachUserGetsADirectoryOfTheirOwn)
{
    qb::test::UnprivilegedArea area;
    const qb::test::ChildReport report = qb::test::runAsUnprivilegedUser([&] {
        setenv("TMPDIR", area.writable().c_str(), 1);
        const fs::path made = platform::temporaryDirectory();
        struct stat status {};
        lstat(made.c_str(), &status);
        return made.filename().string() + " " + std::to_string(status.st_uid == geteuid());
    });
    ASSERT_TRUE(report.completed) << report.text;
    const uid_t childUid = geteuid() == 0 ? 65534 : geteuid();
    EXPECT_EQ(report.text, "quillbox-" + std::to_string(childUid) + " 1");
}

}  // namespace
