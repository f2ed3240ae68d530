/*
 * Checks that a held instance lock shuts out a second installer, that the lock ends with its
 * holder, and that the storage directory is made private. A fixture test starts with no storage
 * directory and a known refusal text, takes the lock by constructing an InstallerInstanceLock, and
 * mostly probes it through tryLock, whose result is a plain string to compare. The contenders are
 * the same process, a child process, a killed holder and a spawned program. The InstallerStorage
 * tests run without the fixture, so they clear the directory themselves.
 */
#include "foundation/installer_instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "fixture_bundle.h"
#include "foundation/install_failure.h"
#include "foundation/installer_storage.h"
#include "support/unprivileged_child.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

const char* const refusal = "Another installer is running.";

class InstallerInstanceLockTest : public testing::Test {
protected:
    void SetUp() override
    {
        qb::test::useFixtureMainBundle({{"error.another_installer", refusal}});
        fs::remove_all(InstallerStorage::directory());
    }
    static fs::path lockFile() { return InstallerStorage::directory() / "install.lock"; }
    static mode_t modeOf(const fs::path& path)
    {
        // Zeroed first, so a path that cannot be read reports mode 0 and fails the comparison
        // instead of yielding stray bits.
        struct stat status {};
        ::stat(path.c_str(), &status);
        return status.st_mode & 07777;
    }
    // "locked", or "refused: <text>" for the installer's own failure.
    static std::string tryLock()
    {
        // The lock lives only inside this block, so "locked" means it was taken and released
        // again. Any exception other than InstallFailure passes through and fails the test.
        try {
            InstallerInstanceLock lock;
            return "locked";
        } catch (const InstallFailure& failure) {
            return "refused: " + failure.errorDescription();
        }
    }
};

TEST_F(InstallerInstanceLockTest, CreatesAPrivateDirectoryAndLockFile)
{
    {
        InstallerInstanceLock lock;
        EXPECT_GE(lock.descriptor(), 0);
        EXPECT_EQ(modeOf(InstallerStorage::directory()), 0700u);
        EXPECT_EQ(modeOf(lockFile()), 0600u);
    }
    EXPECT_TRUE(fs::exists(lockFile()));  // stays after release
    EXPECT_EQ(tryLock(), "locked");
}

TEST_F(InstallerInstanceLockTest, KeepsAnExistingLockFileAsItIs)
{
    InstallerStorage::prepare();
    std::ofstream(lockFile()) << "content";
    ::chmod(lockFile().c_str(), 0640);
    {
        InstallerInstanceLock lock;
    }
    // Seven bytes is the length of "content": taking the lock must neither truncate the file nor
    // narrow its 0640 to 0600.
    EXPECT_EQ(fs::file_size(lockFile()), 7u);
    EXPECT_EQ(modeOf(lockFile()), 0640u);
}

TEST_F(InstallerInstanceLockTest, ASecondLockInTheSameProcessIsRefused)
{
    // A lock owned by the process as a whole, like a classic fcntl record lock, would be granted
    // twice here.
    InstallerInstanceLock first;
    EXPECT_EQ(tryLock(), std::string("refused: ") + refusal);
}

TEST_F(InstallerInstanceLockTest, ASecondProcessIsRefusedAtOnce)
{
    InstallerInstanceLock lock;
    const auto report = qb::test::runInChild([] {
        alarm(10);  // a lock call that waited would end the child here
        return tryLock();
    });
    EXPECT_TRUE(report.completed);
    EXPECT_EQ(report.text, std::string("refused: ") + refusal);
}

TEST_F(InstallerInstanceLockTest, AnUnopenableLockFileIsRefusedTheSameWay)
{
    InstallerStorage::prepare();
    // A directory at this path makes the open fail whatever rights the user running the test has.
    fs::create_directory(lockFile());
    EXPECT_EQ(tryLock(), std::string("refused: ") + refusal);
}

TEST_F(InstallerInstanceLockTest, TheLockIsFreedWhenItsHolderIsKilled)
{
    int ready[2];
    int hold[2];
    // The ready pipe carries the child's one-byte result to the parent. Nothing is ever written to
    // the hold pipe, so the child stays blocked in its read with the lock held.
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        char byte = 'n';
        try {
            InstallerInstanceLock lock;
            // Reached only once the constructor has returned; a throw leaves 'n' to be sent from
            // the handler.
            byte = 'y';
            (void)!::write(ready[1], &byte, 1);
            (void)!::read(hold[0], &byte, 1);  // until killed
        } catch (...) {
            (void)!::write(ready[1], &byte, 1);
        }
        _exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char byte = 0;
    // The parent has closed its own write end, so a child that dies early gives a read of 0 here
    // rather than a hang.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ASSERT_EQ(byte, 'y');
    EXPECT_EQ(tryLock(), std::string("refused: ") + refusal);

    ::kill(holder, SIGKILL);
    int status = 0;
    // Reaping the child first makes sure its descriptors are closed before the last probe. Death
    // by signal also shows that no destructor released the lock.
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFSIGNALED(status));
    ::close(ready[0]);
    ::close(hold[1]);
    EXPECT_TRUE(fs::exists(lockFile()));
    EXPECT_EQ(tryLock(), "locked");
}

TEST_F(InstallerInstanceLockTest, AChildStartedWhileHeldDoesNotInheritTheLock)
{
    // On the heap so that it can be released below while the child is still running.
    auto lock = std::make_unique<InstallerInstanceLock>();
    // A plain spawn passes on every descriptor that is not close-on-exec.
    pid_t child = 0;
    char sleepPath[] = "/bin/sleep";
    char seconds[] = "60";
    char* argv[] = {sleepPath, seconds, nullptr};
    ASSERT_EQ(posix_spawn(&child, sleepPath, nullptr, nullptr, argv, environ), 0);

    // The child has exec'd once /proc shows the new image.
    for (int i = 0;
         i < 1000 && fs::read_symlink("/proc/" + std::to_string(child) + "/exe").filename() != "sleep"; ++i)
        usleep(1000);
    // Close-on-exec descriptors stay open until the exec, which is why the loop above waits, for
    // about a second at most, before this listing.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(child) + "/fd")) {
        std::error_code ignored;
        EXPECT_NE(fs::read_symlink(entry.path(), ignored), lockFile()) << entry.path();
    }
    lock.reset();
    EXPECT_EQ(tryLock(), "locked");  // the child holds nothing

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

TEST(InstallerStorage, PrepareNarrowsAnExistingDirectory)
{
    fs::remove_all(InstallerStorage::directory());
    fs::create_directories(InstallerStorage::directory().parent_path());
    fs::create_directories(InstallerStorage::directory());
    ::chmod(InstallerStorage::directory().c_str(), 0755);
    // The directory already exists with 0755, so creating it privately is not enough: prepare has
    // to change the mode as well.
    InstallerStorage::prepare();
    struct stat status {};
    ::stat(InstallerStorage::directory().c_str(), &status);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
}

TEST(InstallerStorage, AFileInTheWayIsAFileSystemError)
{
    fs::remove_all(InstallerStorage::directory());
    fs::create_directories(InstallerStorage::directory().parent_path());
    std::ofstream(InstallerStorage::directory()) << "not a directory";
    ASSERT_TRUE(fs::is_regular_file(InstallerStorage::directory()));
    EXPECT_THROW(InstallerStorage::prepare(), fs::filesystem_error);
    // The constructor lets the file system error through as it is, not as the InstallFailure that
    // a held lock gives.
    EXPECT_THROW(InstallerInstanceLock(), fs::filesystem_error);
    fs::remove(InstallerStorage::directory());
}

}  // namespace
