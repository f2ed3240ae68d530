/*
 * Checks the private temporary folder that each process gets inside a folder named after its user,
 * below TMPDIR or the cache folder in the home. The fixture points TMPDIR at a new directory, so
 * the tests see just the entries they made. One group looks at names, modes and the fallback when
 * the user's folder name is taken. Another uses child processes that make such folders and are
 * killed, because a call to temporaryDirectory() also removes what ended processes left and keeps
 * what running ones hold.
 */
#include "platform/temporary_directory.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>

#include "support/folder_chain_fixture.h"
#include "support/unprivileged_child.h"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// Computed once with the effective user id of the test process. A child that changes its user
// still sees this value, not one for its new id.
const std::string kUserFolder = "quillbox-" + std::to_string(geteuid());

// Describes a link itself, not its target, so a link can't pass for the folder it leads to.
struct stat lstatOf(const fs::path& path)
{
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status;
}

// The mode has to be exactly 0700: the mask 07777 takes in the set-id and sticky bits as well. A
// link fails the directory test.
bool isPrivateFolder(const fs::path& path)
{
    const struct stat status = lstatOf(path);
    return S_ISDIR(status.st_mode) && (status.st_mode & 07777) == 0700 && status.st_uid == geteuid();
}

// Points TMPDIR at a fresh directory for one test (or one case) and restores it afterwards.
class TemporaryDirectoryTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (const char* tmpdir = std::getenv("TMPDIR")) saved_ = tmpdir;
        useNewBase();
    }
    void TearDown() override { setenv("TMPDIR", saved_.c_str(), 1); }

    // Gives temporaryDirectory() a base it hasn't used in this process; with an unchanged TMPDIR
    // it would hand back the folder it made before.
    void useNewBase()
    {
        base_ = fs::path(std::getenv("HOME")) / ("tmpdir-" + std::to_string(counter_++));
        fs::create_directories(base_);
        setenv("TMPDIR", base_.c_str(), 1);
        userFolder_ = base_ / kUserFolder;
    }

    fs::path base_;
    fs::path userFolder_;

private:
    std::string saved_;
    // Static, because each test gets a new fixture object and the directory names must still
    // differ within the process.
    static inline int counter_ = 0;
};

TEST_F(TemporaryDirectoryTest, EachProcessGetsAPrivateFolderInTheUsersFolder)
{
    const fs::path made = platform::temporaryDirectory();
    EXPECT_EQ(made.parent_path(), userFolder_);
    EXPECT_THAT(made.filename().string(), StartsWith(std::to_string(getpid()) + "-"));
    EXPECT_TRUE(isPrivateFolder(userFolder_));
    EXPECT_TRUE(isPrivateFolder(made));

    // Survives the second call only if the folder is neither emptied nor made anew.
    fs::create_directory(made / "kept");
    EXPECT_EQ(platform::temporaryDirectory(), made) << "a second call reuses the folder";
    EXPECT_TRUE(fs::exists(made / "kept"));
}

TEST_F(TemporaryDirectoryTest, IgnoresTheUmaskAndATrailingSeparator)
{
    setenv("TMPDIR", (base_.string() + "/").c_str(), 1);
    // Under this mask a folder asked for with 0700 comes out as 0500, so the mode has to be set in
    // a way the mask doesn't touch. The mask applies to the whole process and is put back before
    // the checks.
    const mode_t previous = umask(0277);
    const fs::path made = platform::temporaryDirectory();
    umask(previous);
    EXPECT_EQ(made.parent_path(), userFolder_);
    EXPECT_TRUE(isPrivateFolder(userFolder_));
    EXPECT_TRUE(isPrivateFolder(made));
}

TEST_F(TemporaryDirectoryTest, WithoutTmpdirItLiesBesideTheCacheInTheHome)
{
    unsetenv("TMPDIR");
    const fs::path caches = fs::path(std::getenv("HOME")) / "Library/Caches";
    const fs::path made = platform::temporaryDirectory();
    EXPECT_EQ(made.parent_path(), caches / kUserFolder);
    EXPECT_TRUE(isPrivateFolder(made));
    // Both lie on one file system, which a plain rename between them needs.
    EXPECT_EQ(lstatOf(made).st_dev, lstatOf(caches).st_dev);
}

// Whatever holds the fixed name, the user gets a fresh private folder and the
// entry found there is left as it was.
TEST_F(TemporaryDirectoryTest, ANameTakenBySomethingElseFallsBackToAFreshPrivateFolder)
{
    // In each case, take puts something at the user folder's name, and leftAsItWas tells
    // afterwards whether it is unchanged.
    const struct Case {
        const char* name;
        std::function<void(const fs::path&)> take;
        std::function<bool(const fs::path&)> leftAsItWas;
    } cases[] = {
        {"a folder open to others",
         [](const fs::path& name) {
             fs::create_directory(name);
             // Set in a second step, since the mode of a newly created folder depends on the
             // umask.
             fs::permissions(name, fs::perms(0755));
         },
         [](const fs::path& name) { return (lstatOf(name).st_mode & 07777) == 0755; }},
        {"a link to a private folder",
         [](const fs::path& name) {
             fs::create_directory(name.parent_path() / "elsewhere");
             // The target would pass as a private folder of this user, so the case fails if the
             // link is followed when the name is judged.
             fs::permissions(name.parent_path() / "elsewhere", fs::perms(0700));
             // The relative target is resolved from the link's own folder. Afterwards is_empty()
             // follows the link and shows that nothing was put into the target.
             fs::create_directory_symlink("elsewhere", name);
         },
         [](const fs::path& name) { return fs::is_symlink(name) && fs::is_empty(name); }},
        {"a plain file", [](const fs::path& name) { std::ofstream(name) << "x"; },
         [](const fs::path& name) { return fs::is_regular_file(fs::symlink_status(name)); }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The name is taken anew in each case, so each needs a base of its own.
        useNewBase();
        test.take(userFolder_);
        const fs::path made = platform::temporaryDirectory();
        const std::string container = made.parent_path().filename().string();
        EXPECT_EQ(made.parent_path().parent_path(), base_);
        EXPECT_THAT(container, StartsWith(kUserFolder + "-"));
        // The fallback name adds a dash and six characters: "quillbox-1000" with 13 becomes one
        // with 20.
        EXPECT_EQ(container.size(), kUserFolder.size() + 7);
        EXPECT_TRUE(isPrivateFolder(made.parent_path()));
        EXPECT_TRUE(isPrivateFolder(made));
        EXPECT_TRUE(test.leftAsItWas(userFolder_));
    }
}

TEST_F(TemporaryDirectoryTest, AnotherUserWhoTookTheNameFirstBlocksNothing)
{
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second local user";
    qb::test::UnprivilegedArea area;
    // The sticky bit lets every user create entries here, but an ordinary user can remove or
    // rename only their own.
    fs::permissions(area.writable(), fs::perms(01777));  // shared, as /tmp is
    const fs::path taken = area.writable() / kUserFolder;
    // The child takes the name that belongs to the test's own user, because kUserFolder was
    // computed before the fork. The reported "0" is the success value of mkdir().
    const auto report =
        qb::test::runAsUnprivilegedUser([&] { return std::to_string(mkdir(taken.c_str(), 0700)); });
    ASSERT_EQ(report.text, "0");

    setenv("TMPDIR", area.writable().c_str(), 1);
    const fs::path made = platform::temporaryDirectory();
    EXPECT_THAT(made.parent_path().filename().string(), StartsWith(kUserFolder + "-"));
    EXPECT_TRUE(isPrivateFolder(made));
    EXPECT_EQ(lstatOf(taken).st_uid, 65534u) << "the other user's folder is left alone";
}

TEST_F(TemporaryDirectoryTest, FailsClearlyWhenTheBaseIsMissing)
{
    // A missing base is an error and is not created.
    setenv("TMPDIR", (base_ / "missing").c_str(), 1);
    try {
        platform::temporaryDirectory();
        ADD_FAILURE() << "accepted a missing TMPDIR";
    } catch (const std::system_error& error) {
        // The message has to name the path that could not be made, so that a wrong TMPDIR can be
        // recognised from it.
        EXPECT_THAT(error.what(), HasSubstr((base_ / "missing" / kUserFolder).string()));
        EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
    }
}

// A process of the same user that makes its temporary folder and puts in it
// what an interrupted attempt leaves (a read-only unpacked image with its
// record, a partial download), then waits until it is killed.
class FolderHolder {
public:
    // The child sends its folder's path through the ready pipe and then blocks on the hold pipe.
    // The constructor returns after reading the path to its end, so the folder is filled by then.
    // If the child fails, nothing is sent and folder() is empty, which the tests check first.
    FolderHolder()
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(hold_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        pid_ = fork();
        if (pid_ == 0) {
            // While the child kept its own copy of the write end, its read() below could not see
            // an end of file.
            close(hold_[1]);
            std::string path;
            try {
                const fs::path folder = platform::temporaryDirectory();
                const fs::path mounted = folder / "quillbox-dmg-TEST";
                fs::create_directories(mounted / "Quillbox.app/Contents");
                std::ofstream(mounted / "Quillbox.app/Contents/Info.plist") << "plist";
                std::ofstream(folder / ".quillbox-dmg-TEST.hdiutil-attached") << "record";
                std::ofstream(folder / ".quillbox-download-TEST.part") << "partial";
                // The empty name stands for the unpacked folder itself. Files get 0444 and folders
                // 0555, so an ordinary user can't delete the contents until write permission on
                // the folders is restored.
                for (const char* item :
                     {"Quillbox.app/Contents/Info.plist", "Quillbox.app/Contents", "Quillbox.app", ""})
                    chmod((mounted / item).c_str(), std::string(item).ends_with("plist") ? 0444 : 0555);
                // Set last, so a path reaches the parent only when everything above it worked.
                path = folder.string();
            } catch (...) {
            }
            (void)!write(ready[1], path.data(), path.size());
            // The end of file this causes is what ends the parent's read loop.
            close(ready[1]);
            char byte;
            (void)!read(hold_[0], &byte, 1);  // until killed
            // Leaves without the exit handlers and static destructors that the child copied from
            // the test process.
            _exit(0);
        }
        // The parent's own copy of the write end has to go, or its read loop would never see the
        // end of file.
        close(ready[1]);
        close(hold_[0]);
        char buffer[4096];
        ssize_t got;
        std::string path;
        while ((got = read(ready[0], buffer, sizeof buffer)) > 0)
            path.append(buffer, static_cast<size_t>(got));
        close(ready[0]);
        folder_ = path;
    }
    ~FolderHolder() { kill(); }
    // A copy would hold the same pid and descriptors, and both objects would kill and close them.
    FolderHolder(const FolderHolder&) = delete;
    FolderHolder& operator=(const FolderHolder&) = delete;

    const fs::path& folder() const { return folder_; }

    // May be called again, as the destructor does after a test has killed the process. The check
    // on pid_ also keeps -1 away from ::kill(), where it would address every process the user may
    // signal.
    void kill()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        // Once this returns the process is gone and the kernel has dropped its file locks, so the
        // next cleanup can tell that it ended.
        waitpid(pid_, nullptr, 0);
        close(hold_[1]);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int hold_[2] = {-1, -1};
    fs::path folder_;
};

TEST_F(TemporaryDirectoryTest, WhatEndedProcessesLeftIsRemovedWhatRunningOnesHoldIsKept)
{
    FolderHolder running;
    FolderHolder killed;
    ASSERT_FALSE(running.folder().empty());
    ASSERT_FALSE(killed.folder().empty());
    killed.kill();
    // Folders that never got their lock: their maker stopped right after making them.
    fs::create_directory(userFolder_ / "4000001-AAAAAA");
    fs::create_directory(userFolder_ / "4000002-BBBBBB");
    std::ofstream(userFolder_ / "4000002-BBBBBB/not-ours") << "x";
    std::ofstream(userFolder_ / "notes.txt") << "x";

    // Makes this process's folder and, in the same call, clears what the killed one left.
    const fs::path own = platform::temporaryDirectory();
    // Asks about the entry itself, so that even a dangling link would count as still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(killed.folder())));
    // The lock is a file beside the folder, named after it, and has to go with it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(killed.folder().string() + ".lock")));
    EXPECT_TRUE(fs::exists(running.folder() / "quillbox-dmg-TEST/Quillbox.app/Contents/Info.plist"));
    EXPECT_TRUE(fs::exists(running.folder() / ".quillbox-download-TEST.part"));
    EXPECT_FALSE(fs::exists(userFolder_ / "4000001-AAAAAA"));
    EXPECT_TRUE(fs::exists(userFolder_ / "4000002-BBBBBB/not-ours")) << "only an empty one goes";
    // Looking at the folder must not leave a lock file behind when the folder is kept.
    EXPECT_FALSE(fs::exists(userFolder_ / "4000002-BBBBBB.lock"));
    EXPECT_TRUE(fs::exists(userFolder_ / "notes.txt")) << "only names of process folders are judged";
    EXPECT_TRUE(fs::exists(own));

    running.kill();
    // The call returns the folder it already made but still cleans up, so the folder of the
    // process killed just now disappears.
    EXPECT_EQ(platform::temporaryDirectory(), own);
    EXPECT_FALSE(fs::exists(fs::symlink_status(running.folder())));
}

// An attempt that ended with a deep unpacked image in its folder: the next
// process removes it, with few descriptors to spare.
TEST_F(TemporaryDirectoryTest, ADeepTreeAnEndedProcessLeftIsRemoved)
{
    FolderHolder killed;
    ASSERT_FALSE(killed.folder().empty());
    killed.kill();
    fs::create_directory(killed.folder() / "quillbox-dmg-DEEP");
    // With 3000 levels the full path is longer than the 4096 bytes Linux takes in one call, and
    // the folders are read-only. Removal has to work step by step and restore write permission on
    // the way.
    qb::test::makeFolderChain(killed.folder() / "quillbox-dmg-DEEP", 3000, 0555);
    {
        // With 64 descriptors the removal can't keep one open for each level. The block ends the
        // limit before the checks.
        const qb::test::DescriptorLimit limit(64);
        platform::temporaryDirectory();
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(killed.folder())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(killed.folder().string() + ".lock")));
}

TEST_F(TemporaryDirectoryTest, FallbackFoldersOfEndedProcessesAreRemovedToo)
{
    // A plain file holds the name, so the child and this process both have to use a fallback
    // container.
    std::ofstream(userFolder_) << "taken";
    FolderHolder killed;
    ASSERT_FALSE(killed.folder().empty());
    const fs::path killedContainer = killed.folder().parent_path();
    EXPECT_THAT(killedContainer.filename().string(), StartsWith(kUserFolder + "-"));
    killed.kill();

    const fs::path own = platform::temporaryDirectory();
    // Each process makes a fallback container of its own, so the leftover one has to be found by
    // its name.
    EXPECT_NE(own.parent_path(), killedContainer);
    // The container itself goes, not just the process folder inside it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(killedContainer)));
}

TEST(TemporaryDirectory, EachUserGetsAFolderOfTheirOwn)
{
    qb::test::UnprivilegedArea area;
    const qb::test::ChildReport report = qb::test::runAsUnprivilegedUser([&] {
        // Changes the environment of the child alone, so nothing has to be restored here.
        setenv("TMPDIR", area.writable().c_str(), 1);
        const fs::path made = platform::temporaryDirectory();
        struct stat status {};
        lstat(made.c_str(), &status);
        return made.parent_path().filename().string() + " " + std::to_string(status.st_uid == geteuid());
    });
    ASSERT_TRUE(report.completed) << report.text;
    // Run by root, the child switches to uid 65534; otherwise it keeps the test's user. The
    // expected name is built from that id, as kUserFolder holds the parent's. The final "1" says
    // that the folder belongs to the child's user.
    const uid_t childUid = geteuid() == 0 ? 65534 : geteuid();
    EXPECT_EQ(report.text, "quillbox-" + std::to_string(childUid) + " 1");
}

}  // namespace
