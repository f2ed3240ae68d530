#include "platform/file_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "fixtures/fixture_tools.h"
#include "platform/file_attributes.h"
#include "platform/stand_in_mount_record.h"
#include "support/folder_chain_fixture.h"
#include "support/temp_home.h"
#include "support/tree_modes.h"
#include "support/unprivileged_child.h"

namespace fs = std::filesystem;
namespace FileManager = platform::FileManager;

namespace {

// Makes every renameat2 with RENAME_EXCHANGE in this process fail with
// `error`, as a file system without the exchange (EINVAL) or an old kernel
// (ENOSYS, which glibc reports as EINVAL) does.
bool refuseExchanges(int error)
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_EXCHANGE, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0 &&
           ::renameat2(AT_FDCWD, "/", AT_FDCWD, "/", RENAME_EXCHANGE) != 0;
}

class FileManagerTest : public testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::path(getenv("HOME")) / testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(root_);
    }
    void TearDown() override
    {
        FileManager::setFaultHook(nullptr);
        qb::test::removeTree(root_);  // read-only trees included, so a repeated run starts afresh
    }

    static void write(const fs::path& file, const std::string& text, mode_t mode = 0644)
    {
        std::ofstream(file, std::ios::binary) << text;
        ::chmod(file.c_str(), mode);
    }
    static std::string read(const fs::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static mode_t modeOf(const fs::path& item)
    {
        struct stat status {};
        EXPECT_EQ(::lstat(item.c_str(), &status), 0) << item;
        return status.st_mode & 07777;
    }
    static int errorOf(const std::function<void()>& operation)
    {
        try {
            operation();
        } catch (const fs::filesystem_error& error) {
            return error.code().value();
        }
        return 0;
    }

    // An app-like tree: nested directories, an executable, a read-only
    // directory, a relative link inside, an absolute link to a secret outside.
    fs::path makeBundle()
    {
        fs::path app = root_ / "Sample.app";
        fs::create_directories(app / "Contents/MacOS");
        fs::create_directories(app / "Contents/Resources/Locked");
        write(app / "Contents/Info.plist", "<plist/>");
        write(app / "Contents/MacOS/sample", std::string(3 * 1024 * 1024 + 17, 'x'), 0755);
        write(app / "Contents/Resources/empty", "", 0600);
        write(app / "Contents/Resources/Locked/data", "locked", 0444);
        ::chmod((app / "Contents/Resources/Locked").c_str(), 0555);
        fs::create_symlink("../MacOS/sample", app / "Contents/Resources/alias");
        write(root_ / "secret", "outside");
        fs::create_symlink(root_ / "secret", app / "Contents/Resources/outside");
        fs::create_symlink(root_ / "missing", app / "Contents/Resources/dangling");
        return app;
    }

    fs::path root_;
};

TEST_F(FileManagerTest, CreateDirectoryWithParentsAndExactMode)
{
    const mode_t previous = ::umask(022);
    FileManager::createDirectory(root_ / "a/b/c", true, 0700);
    EXPECT_EQ(modeOf(root_ / "a/b/c"), 0700u);
    EXPECT_EQ(modeOf(root_ / "a"), 0755u);
    ::umask(077);
    FileManager::createDirectory(root_ / "open", false, 0755);
    ::umask(previous);
    EXPECT_EQ(modeOf(root_ / "open"), 0755u);

    EXPECT_NO_THROW(FileManager::createDirectory(root_ / "a/b/c"));
    EXPECT_EQ(errorOf([&] { FileManager::createDirectory(root_ / "a/b/c", false); }), EEXIST);
    write(root_ / "file", "x");
    EXPECT_EQ(errorOf([&] { FileManager::createDirectory(root_ / "file"); }), EEXIST);
    EXPECT_EQ(errorOf([&] { FileManager::createDirectory(root_ / "file/sub"); }), EEXIST);
}

TEST_F(FileManagerTest, MoveNeverReplaces)
{
    write(root_ / "source", "new");
    fs::create_directory(root_ / "emptyDirectory");
    write(root_ / "occupied", "old");
    fs::create_symlink(root_ / "missing", root_ / "danglingLink");

    for (const char* target : {"emptyDirectory", "occupied", "danglingLink"}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(errorOf([&] { FileManager::moveItem(root_ / "source", root_ / target); }), EEXIST);
        EXPECT_EQ(read(root_ / "source"), "new");
    }
    EXPECT_TRUE(fs::is_directory(root_ / "emptyDirectory"));
    EXPECT_EQ(read(root_ / "occupied"), "old");

    FileManager::moveItem(root_ / "source", root_ / "moved");
    EXPECT_EQ(read(root_ / "moved"), "new");
    EXPECT_FALSE(platform::itemExists(root_ / "source"));
    EXPECT_EQ(errorOf([&] { FileManager::moveItem(root_ / "source", root_ / "again"); }), ENOENT);

    // A link moves as a link.
    FileManager::moveItem(root_ / "danglingLink", root_ / "movedLink");
    EXPECT_TRUE(fs::is_symlink(root_ / "movedLink"));
}

TEST_F(FileManagerTest, MoveAcrossVolumesCopiesAndRemovesTheSource)
{
    struct stat home {
    }, shm{};
    if (::stat("/dev/shm", &shm) != 0 || ::stat(root_.c_str(), &home) != 0 || shm.st_dev == home.st_dev)
        GTEST_SKIP() << "needs /dev/shm on another volume";
    char pattern[] = "/dev/shm/qb-move-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path other = pattern;
    fs::create_directories(other / "tree/sub");
    write(other / "tree/sub/file", "payload", 0600);
    fs::create_symlink("sub/file", other / "tree/link");
    write(root_ / "taken", "old");

    EXPECT_EQ(errorOf([&] { FileManager::moveItem(other / "tree", root_ / "taken"); }), EEXIST);
    FileManager::moveItem(other / "tree", root_ / "tree");
    EXPECT_FALSE(platform::itemExists(other / "tree"));
    EXPECT_EQ(read(root_ / "tree/sub/file"), "payload");
    EXPECT_EQ(modeOf(root_ / "tree/sub/file"), 0600u);
    EXPECT_EQ(fs::read_symlink(root_ / "tree/link"), "sub/file");
    for (const auto& entry : fs::directory_iterator(root_))
        EXPECT_EQ(entry.path().filename().string().find(".quillbox-"), std::string::npos) << entry.path();
    fs::remove_all(other);
}

TEST_F(FileManagerTest, ReplaceSwapsInOneStepAndKeepsTheBackupUnderTheGivenName)
{
    fs::create_directories(root_ / "App.app/Contents");
    write(root_ / "App.app/Contents/version", "1");
    fs::create_directories(root_ / ".stage.app/Contents");
    write(root_ / ".stage.app/Contents/version", "2");

    // By the time the old item moves on to the backup name, the new one is
    // already in place: the two traded places in one step.
    std::string inPlaceBeforeTheBackupMove;
    FileManager::setFaultHook([&](FileManager::Operation operation, const fs::path& item) {
        if (operation == FileManager::Operation::move && item == root_ / ".backup.app")
            inPlaceBeforeTheBackupMove =
                read(root_ / "App.app/Contents/version") + "," + read(root_ / ".stage.app/Contents/version");
    });
    FileManager::replaceItem(root_ / "App.app", root_ / ".stage.app", ".backup.app");
    EXPECT_EQ(inPlaceBeforeTheBackupMove, "2,1");
    EXPECT_EQ(read(root_ / "App.app/Contents/version"), "2");
    EXPECT_EQ(read(root_ / ".backup.app/Contents/version"), "1");
    EXPECT_FALSE(platform::itemExists(root_ / ".stage.app"));

    // Without a backup name the displaced item is deleted.
    FileManager::replaceItem(root_ / "App.app", root_ / ".backup.app", std::nullopt);
    EXPECT_EQ(read(root_ / "App.app/Contents/version"), "1");
    EXPECT_FALSE(platform::itemExists(root_ / ".backup.app"));
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST_F(FileManagerTest, FailedReplaceLosesNothing)
{
    write(root_ / "original", "old");
    write(root_ / "replacement", "new");
    write(root_ / "taken", "other");

    // The backup name is taken: nothing moves.
    EXPECT_EQ(errorOf([&] { FileManager::replaceItem(root_ / "original", root_ / "replacement", "taken"); }),
              EEXIST);
    // The replacement is missing, or the original: nothing moves.
    EXPECT_EQ(errorOf([&] { FileManager::replaceItem(root_ / "original", root_ / "absent", "backup"); }),
              ENOENT);
    EXPECT_EQ(errorOf([&] { FileManager::replaceItem(root_ / "gone", root_ / "replacement", "backup"); }),
              ENOENT);
    EXPECT_EQ(errorOf([&] { FileManager::replaceItem(root_ / "original", root_ / "replacement", "a/b"); }),
              EINVAL);
    // The move to the backup name fails after the exchange: both go back.
    FileManager::setFaultHook([](FileManager::Operation operation, const fs::path& item) {
        if (operation == FileManager::Operation::move)
            throw fs::filesystem_error("injected", item, std::make_error_code(std::errc::io_error));
    });
    EXPECT_EQ(errorOf([&] { FileManager::replaceItem(root_ / "original", root_ / "replacement", "backup"); }),
              EIO);

    EXPECT_FALSE(platform::itemExists(root_ / "backup"));
    EXPECT_EQ(read(root_ / "original"), "old");
    EXPECT_EQ(read(root_ / "replacement"), "new");
    EXPECT_EQ(read(root_ / "taken"), "other");
}

TEST_F(FileManagerTest, ACopyOutOfAMountedImageGetsTheImagesOwnModes)
{
    const fs::path app = makeBundle();
    fs::remove(app / "Contents/Resources/outside");  // an image may not hold links leading out
    fs::remove(app / "Contents/Resources/dangling");
    fs::create_directory(root_ / "source");
    fs::rename(app, root_ / "source/Sample.app");
    const fs::path source = root_ / "source/Sample.app";
    const fs::path image = root_ / "image.dmg";
    const fs::path mountPoint = root_ / "mount";
    fs::create_directory(mountPoint);
    const auto hdiutil = qb::test::helperTool("hdiutil");
    ASSERT_EQ(
        qb::test::runProcess(hdiutil, {"create", "-srcfolder", (root_ / "source").string(), image.string()})
            .status,
        0);
    const auto attached =
        qb::test::runProcess(hdiutil, {"attach", "-mountpoint", mountPoint.string(), image.string()});
    ASSERT_EQ(attached.status, 0) << attached.output;
    EXPECT_EQ(modeOf(mountPoint / "Sample.app/Contents/MacOS/sample"), 0555u) << "mounted read-only";

    FileManager::copyItem(mountPoint / "Sample.app", root_ / "Installed.app");
    EXPECT_EQ(qb::test::modesBelow(root_ / "Installed.app"), qb::test::modesBelow(source));
    EXPECT_EQ(modeOf(root_ / "Installed.app"), modeOf(source));
    EXPECT_EQ(fs::read_symlink(root_ / "Installed.app/Contents/Resources/alias"), "../MacOS/sample");

    // Only write bits come back, and only to entries still as the image gave
    // them: a record that claims more, or an entry changed since, keeps what
    // the mounted tree shows.
    const fs::path recordFile = root_ / ".mount.hdiutil-attached";
    auto record = platform::decodeStandInMountRecord(read(recordFile));
    ASSERT_TRUE(record && record->memberModes);
    (*record->memberModes)["Sample.app/Contents/MacOS/sample"] = 04777;
    std::ofstream(recordFile, std::ios::binary | std::ios::trunc)
        << platform::encodeStandInMountRecord(*record);
    ::chmod((mountPoint / "Sample.app/Contents/Info.plist").c_str(), 0555);
    FileManager::copyItem(mountPoint / "Sample.app/Contents", root_ / "Contents copy");
    EXPECT_EQ(modeOf(root_ / "Contents copy/MacOS/sample"), 0555u);
    EXPECT_EQ(modeOf(root_ / "Contents copy/Info.plist"), 0555u);
    EXPECT_EQ(modeOf(root_ / "Contents copy/Resources/empty"), 0600u);
    EXPECT_EQ(modeOf(root_ / "Contents copy/Resources/Locked"), 0555u) << "read-only in the image too";

    EXPECT_EQ(qb::test::runProcess(hdiutil, {"detach", mountPoint.string()}).status, 0);
}

// Where the exchange is refused, two renames do the replace; any other
// failure of the exchange changes nothing.
TEST_F(FileManagerTest, ReplaceFallsBackToRenamesOnlyWhereTheExchangeIsRefused)
{
    for (const int refusal : {EINVAL, ENOSYS, EIO}) {
        SCOPED_TRACE(refusal);
        const fs::path folder = root_ / std::to_string(refusal);
        fs::create_directories(folder / "App.app");
        write(folder / "App.app/version", "1");
        fs::create_directories(folder / ".stage.app");
        write(folder / ".stage.app/version", "2");
        const auto report = qb::test::runInChild([&]() -> std::string {
            if (!refuseExchanges(refusal)) return "could not refuse the exchange";
            const int error = errorOf(
                [&] { FileManager::replaceItem(folder / "App.app", folder / ".stage.app", ".backup.app"); });
            if (refusal == EIO) return error == EIO ? "" : "an I/O error must fail the replace";
            if (error != 0) return "the fallback failed: " + std::string(strerror(error));
            FileManager::replaceItem(folder / "App.app", folder / ".backup.app", std::nullopt);
            return "";
        });
        ASSERT_TRUE(report.completed);
        if (report.text == "could not refuse the exchange") GTEST_SKIP() << report.text;
        EXPECT_EQ(report.text, "");
        // EIO changed nothing; after a fallback swap and back, the old item is in place alone.
        EXPECT_EQ(read(folder / "App.app/version"), "1");
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()),
                  refusal == EIO ? 2 : 1);
    }
}

TEST_F(FileManagerTest, CopyKeepsLinksModesAndTimes)
{
    const fs::path app = makeBundle();
    const struct timespec past[2] = {{1000000000, 5}, {1100000000, 7}};
    ::utimensat(AT_FDCWD, (app / "Contents/MacOS/sample").c_str(), past, 0);

    FileManager::copyItem(app, root_ / "Copy.app");
    const fs::path copy = root_ / "Copy.app";
    EXPECT_EQ(read(copy / "Contents/MacOS/sample"), read(app / "Contents/MacOS/sample"));
    EXPECT_EQ(modeOf(copy / "Contents/MacOS/sample"), 0755u);
    EXPECT_EQ(modeOf(copy / "Contents/Resources/empty"), 0600u);
    EXPECT_EQ(read(copy / "Contents/Resources/empty"), "");
    EXPECT_EQ(modeOf(copy / "Contents/Resources/Locked"), 0555u);
    EXPECT_EQ(read(copy / "Contents/Resources/Locked/data"), "locked");
    struct stat copied {};
    ASSERT_EQ(::stat((copy / "Contents/MacOS/sample").c_str(), &copied), 0);
    EXPECT_EQ(copied.st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(copied.st_mtim.tv_nsec, 7);

    // Links stay links with their own text; nothing outside is copied.
    EXPECT_EQ(fs::read_symlink(copy / "Contents/Resources/alias"), "../MacOS/sample");
    EXPECT_EQ(fs::read_symlink(copy / "Contents/Resources/outside"), root_ / "secret");
    EXPECT_EQ(fs::read_symlink(copy / "Contents/Resources/dangling"), root_ / "missing");

    // A link as the source is copied as that link.
    FileManager::copyItem(app / "Contents/Resources/outside", root_ / "linkCopy");
    EXPECT_TRUE(fs::is_symlink(root_ / "linkCopy"));
}

TEST_F(FileManagerTest, CopyRefusesAnExistingTargetAndSpecialFiles)
{
    const fs::path app = makeBundle();
    fs::create_directory(root_ / "emptyTarget");
    EXPECT_EQ(errorOf([&] { FileManager::copyItem(app, root_ / "emptyTarget"); }), EEXIST);
    EXPECT_TRUE(fs::is_empty(root_ / "emptyTarget"));

    ASSERT_EQ(::mkfifo((app / "Contents/Resources/zz-fifo").c_str(), 0644), 0);
    EXPECT_EQ(errorOf([&] { FileManager::copyItem(app, root_ / "Copy.app"); }), ENOTSUP);
    EXPECT_FALSE(platform::itemExists(root_ / "Copy.app")) << "the partial copy is removed";
}

TEST_F(FileManagerTest, CopyFaultMidwayRemovesThePartialCopy)
{
    const fs::path app = makeBundle();
    FileManager::setFaultHook([&](FileManager::Operation operation, const fs::path& item) {
        if (operation == FileManager::Operation::copy && item.filename() == "Info.plist")
            throw fs::filesystem_error("injected", item, std::make_error_code(std::errc::io_error));
    });
    EXPECT_EQ(errorOf([&] { FileManager::copyItem(app, root_ / "Copy.app"); }), EIO);
    EXPECT_FALSE(platform::itemExists(root_ / "Copy.app"));
}

// The flush opens each entry itself: links are not followed, and entries it
// cannot open or fsync do not make a sound tree fail to flush.
TEST_F(FileManagerTest, FlushOfATreeCoversEntriesItCannotOpen)
{
    const fs::path app = makeBundle();
    write(app / "Contents/Resources/unreadable", "x", 0);
    fs::create_directory(app / "Contents/Resources/unlisted");
    write(app / "Contents/Resources/unlisted/inside", "y");
    ::chmod((app / "Contents/Resources/unlisted").c_str(), 0311);
    ASSERT_EQ(::mkfifo((app / "Contents/Resources/fifo").c_str(), 0644), 0);
    EXPECT_EQ(errorOf([&] { FileManager::synchronize(app, true); }), 0);
    EXPECT_EQ(errorOf([&] { FileManager::synchronize(root_ / "missing.app", true); }), ENOENT);
}

// A flush beside other work: its failures, a failure to start included, come
// from wait(); one dropped unwaited holds nothing of the tree afterwards.
TEST_F(FileManagerTest, ATreeFlushReportsFromWaitAndLetsGoOfTheTreeWhenDropped)
{
    const fs::path app = makeBundle();
    {
        FileManager::TreeFlush missing(root_ / "missing.app");
        EXPECT_EQ(errorOf([&] { missing.wait(); }), ENOENT);
    }
    FileManager::setFaultHook([](FileManager::Operation operation, const fs::path& item) {
        if (operation == FileManager::Operation::synchronize)
            throw fs::filesystem_error("injected", item, std::make_error_code(std::errc::io_error));
    });
    {
        FileManager::TreeFlush refused(app);
        EXPECT_EQ(errorOf([&] { refused.wait(); }), EIO);
    }
    FileManager::setFaultHook(nullptr);
    {
        FileManager::TreeFlush whole(app);
        EXPECT_EQ(errorOf([&] { whole.wait(); }), 0);
    }

    for (int folder = 0; folder < 20; ++folder) {
        fs::create_directories(app / "Contents/Many" / std::to_string(folder));
        for (int file = 0; file < 100; ++file)
            write(app / "Contents/Many" / std::to_string(folder) / std::to_string(file), "data");
    }
    const auto descriptorsInTree = [&] {
        int found = 0;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            const fs::path target = fs::read_symlink(entry.path(), error);
            if (!error && target.string().starts_with(app.string())) ++found;
        }
        return found;
    };
    {
        FileManager::TreeFlush dropped(app);
    }
    EXPECT_EQ(descriptorsInTree(), 0);
    FileManager::removeItem(app);
    EXPECT_FALSE(platform::itemExists(app));
}

TEST_F(FileManagerTest, RemoveNeverFollowsLinks)
{
    const fs::path app = makeBundle();
    fs::create_directories(root_ / "outsideDirectory");
    write(root_ / "outsideDirectory/keep", "keep");
    fs::create_symlink(root_ / "outsideDirectory", app / "Contents/linkedDirectory");

    FileManager::removeItem(app);
    EXPECT_FALSE(platform::itemExists(app));
    EXPECT_EQ(read(root_ / "outsideDirectory/keep"), "keep");

    // A link to a directory goes as a link; a dangling link goes too.
    fs::create_symlink(root_ / "outsideDirectory", root_ / "dirLink");
    FileManager::removeItem(root_ / "dirLink");
    EXPECT_TRUE(fs::exists(root_ / "outsideDirectory/keep"));
    fs::create_symlink(root_ / "missing", root_ / "dangling");
    FileManager::removeItem(root_ / "dangling");
    EXPECT_FALSE(platform::itemExists(root_ / "dangling"));
    EXPECT_EQ(errorOf([&] { FileManager::removeItem(root_ / "dangling"); }), ENOENT);
}

// Far deeper than the descriptors the process may hold, with read-only
// folders of ours, a wide folder at the bottom and a link out of the tree.
TEST_F(FileManagerTest, RemovesAChainDeeperThanTheDescriptorLimit)
{
    constexpr int kDepth = 3000;
    fs::create_directories(root_ / "tree");
    fs::create_directories(root_ / "outside");
    write(root_ / "outside/keep", "keep");
    fs::create_symlink(root_ / "outside", root_ / "tree/link");
    qb::test::makeFolderChain(root_ / "tree", kDepth, 0500);
    {
        const qb::test::DescriptorLimit limit(64);
        FileManager::removeItem(root_ / "tree");
    }
    EXPECT_FALSE(platform::itemExists(root_ / "tree"));
    EXPECT_EQ(read(root_ / "outside/keep"), "keep");

    // Wide: a thousand entries in one folder below the held levels.
    qb::test::makeFolderChain(root_ / "tree2", 40, 0700);
    fs::path wide = root_ / "tree2";
    for (int level = 0; level < 40; ++level) wide /= "d";
    for (int i = 0; i < 1000; ++i) write(wide / ("file" + std::to_string(i)), "x");
    {
        const qb::test::DescriptorLimit limit(64);
        FileManager::removeItem(root_ / "tree2");
    }
    EXPECT_FALSE(platform::itemExists(root_ / "tree2"));
}

// A folder moved out of the tree while the removal works below it: going up,
// the removal finds it no longer held where it was and stops, so it never
// reaches the folder that holds it now.
TEST_F(FileManagerTest, RemovalStopsAtAFolderMovedWhileItWorksBelow)
{
    qb::test::makeFolderChain(root_ / "tree", 40, 0700);
    fs::create_directories(root_ / "elsewhere");
    write(root_ / "elsewhere/keep", "keep");
    // One level below the top: a walk that went on from the folder it was
    // moved into could reach no further than that folder and the top.
    const fs::path moved = root_ / "tree/d/d";
    int calls = 0;
    bool done = false;
    FileManager::setFaultHook([&](FileManager::Operation operation, const fs::path& item) {
        // After the tree itself, entries named by the tree alone lie below the levels held.
        if (operation != FileManager::Operation::remove || item != root_ / "tree" || ++calls != 2) return;
        done = true;
        fs::rename(moved, root_ / "elsewhere/moved");
    });
    EXPECT_EQ(errorOf([&] { FileManager::removeItem(root_ / "tree"); }), ESTALE);
    FileManager::setFaultHook({});
    EXPECT_TRUE(done);
    EXPECT_EQ(read(root_ / "elsewhere/keep"), "keep");
    EXPECT_TRUE(platform::itemExists(root_ / "tree"));
    FileManager::removeItem(root_ / "elsewhere");
    FileManager::removeItem(root_ / "tree");
}

// Something writes into the tree while it goes: a folder refilled after its
// listing was read is listed again, and the whole tree still goes; nothing
// outside it is touched.
TEST_F(FileManagerTest, RemovalListsAgainAFolderRefilledWhileItIsRemoved)
{
    const struct {
        const char* what;
        fs::path refilled;  // in the tree
        fs::path trigger;   // the entry about to go when it is refilled
    } rows[] = {
        {"the top, while the walk is below it", "", "a/f1"},
        {"a folder whose listing was read", "a", "a/f1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path tree = root_ / "tree", outside = root_ / "outside";
        fs::create_directories(tree / "a");
        fs::create_directories(tree / "b");
        fs::create_directories(outside);
        write(tree / "a/f1", "1");
        write(tree / "a/f2", "2");
        write(tree / "b/g", "g");
        write(tree / "top", "top");
        write(outside / "keep", "keep");
        fs::create_symlink(outside, tree / "link");
        bool refilled = false;
        std::vector<fs::path> removed;
        FileManager::setFaultHook([&](FileManager::Operation operation, const fs::path& item) {
            if (operation != FileManager::Operation::remove) return;
            removed.push_back(item);
            if (refilled || item != tree / row.trigger) return;
            refilled = true;
            const fs::path folder = tree / row.refilled;
            fs::create_directory(folder / "late");
            write(folder / "late/inner", "inner");
            write(folder / "late-file", "late");
        });
        EXPECT_NO_THROW(FileManager::removeItem(tree));
        FileManager::setFaultHook({});
        EXPECT_TRUE(refilled);
        EXPECT_FALSE(platform::itemExists(tree));
        EXPECT_EQ(read(outside / "keep"), "keep");
        EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
        const fs::path folder = tree / row.refilled;
        for (const fs::path& late : {folder / "late", folder / "late/inner", folder / "late-file"})
            EXPECT_EQ(std::count(removed.begin(), removed.end(), late), 1) << late;
        FileManager::removeItem(outside);
    }
}

// The same below the folders held open, and above them, where the walk comes
// back up through "..": in a chain of single folders (so the walk's order is
// known) a held folder is refilled once its listing was read, and a folder
// above the held ones is refilled once more after the walk listed it afresh.
TEST_F(FileManagerTest, RemovalListsAgainADeepFolderRefilledWhileItIsRemoved)
{
    constexpr int kDepth = 40;
    const fs::path tree = root_ / "tree", outside = root_ / "outside";
    fs::path held = tree, above = tree, bottom = tree;
    for (int level = 1; level <= kDepth; ++level) {
        bottom /= "d";
        if (level <= 30) held /= "d";
        if (level <= 10) above /= "d";
    }
    fs::create_directories(bottom);
    write(bottom / "f", "f");
    fs::create_directories(outside);
    write(outside / "keep", "keep");

    int calls = 0;
    bool refilledAbove = false;
    FileManager::setFaultHook([&](FileManager::Operation operation, const fs::path&) {
        if (operation != FileManager::Operation::remove) return;
        // The tree, its folders, then the bottom file: every listing above is read.
        if (++calls == kDepth + 2) {
            write(held / "late", "late");
            write(above / "late", "late");
        }
        // The folder above the held ones, reopened and listed afresh: it holds only "late".
        if (!refilledAbove && platform::itemExists(above / "late") && !platform::itemExists(above / "d")) {
            refilledAbove = true;
            write(above / "later", "later");
        }
    });
    EXPECT_NO_THROW(FileManager::removeItem(tree));
    FileManager::setFaultHook({});
    EXPECT_GE(calls, kDepth + 2);
    EXPECT_TRUE(refilledAbove);
    EXPECT_FALSE(platform::itemExists(tree));
    EXPECT_EQ(read(outside / "keep"), "keep");
}

TEST_F(FileManagerTest, PermissionsAndExistenceDoNotFollowTheFinalLink)
{
    write(root_ / "target", "x", 0644);
    fs::create_symlink(root_ / "target", root_ / "link");
    fs::create_symlink(root_ / "missing", root_ / "dangling");

    FileManager::setPosixPermissions(root_ / "target", 0600);
    EXPECT_EQ(modeOf(root_ / "target"), 0600u);
    EXPECT_NE(errorOf([&] { FileManager::setPosixPermissions(root_ / "link", 0777); }), 0);
    EXPECT_EQ(modeOf(root_ / "target"), 0600u);

    EXPECT_TRUE(platform::itemExists(root_ / "dangling"));
    EXPECT_FALSE(FileManager::fileExists(root_ / "dangling"));
    EXPECT_TRUE(FileManager::fileExists(root_ / "link"));
    EXPECT_FALSE(platform::itemExists(root_ / "absent"));
}

// Permission failures need an account without root's overrides.
TEST_F(FileManagerTest, UnprivilegedFailuresLeaveThingsAsTheyWere)
{
    qb::test::UnprivilegedArea area;
    const fs::path mine = area.writable();
    fs::create_directories(area.path() / "rootOwned/app");
    write(area.path() / "rootOwned/app/file", "data");
    fs::create_directories(area.path() / "source/sub");
    write(area.path() / "source/sub/readable", "a", 0644);
    write(area.path() / "source/sub/unreadable", "b", 0600);

    const auto report = qb::test::runAsUnprivilegedUser([&]() -> std::string {
        if (errorOf([&] { FileManager::removeItem(area.path() / "rootOwned/app"); }) != EACCES)
            return "removal in a directory we may not write";
        if (errorOf([&] { FileManager::copyItem(area.path() / "source", mine / "copy"); }) != EACCES)
            return "copy of an unreadable file";
        if (platform::itemExists(mine / "copy")) return "partial copy left";
        // Our own read-only tree can be removed.
        FileManager::copyItem(area.path() / "source/sub/readable", mine / "readable");
        FileManager::createDirectory(mine / "tree/locked", true, 0755);
        FileManager::copyItem(mine / "readable", mine / "tree/locked/file");
        FileManager::setPosixPermissions(mine / "tree/locked", 0500);
        FileManager::setPosixPermissions(mine / "tree", 0000);
        FileManager::removeItem(mine / "tree");
        return platform::itemExists(mine / "tree") ? "read-only tree left" : "";
    });
    EXPECT_TRUE(report.completed);
    EXPECT_EQ(report.text, "");
    EXPECT_EQ(read(area.path() / "rootOwned/app/file"), "data");
}

}  // namespace
