// The disk-image stand-in: images made by the fixture builder and by
// `hdiutil create`, attached and detached as child processes.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iomanip>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "common/image_writer.h"
#include "fixtures/fixture_tools.h"
#include "platform/stand_in_mount_record.h"
#include "support/scratch_folder.h"
#include "support/unprivileged_child.h"

namespace qb::test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

// A tree as (relative path -> kind, mode without write bits, content or link target).
using Tree = std::map<std::string, std::string>;

Tree describe(const fs::path& root)
{
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat info {};
        lstat(it->path().c_str(), &info);
        const std::string relative = fs::relative(it->path(), root).string();
        const auto mode = std::to_string(info.st_mode & 07555);
        if (S_ISLNK(info.st_mode))
            tree[relative] = "link " + fs::read_symlink(it->path()).string();
        else if (S_ISDIR(info.st_mode))
            tree[relative] = "dir " + mode;
        else
            tree[relative] = "file " + mode + " " + readFile(it->path());
    }
    return tree;
}

bool anyWriteBits(const fs::path& root)
{
    struct stat info {};
    lstat(root.c_str(), &info);
    if (info.st_mode & 0222) return true;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        lstat(it->path().c_str(), &info);
        if (!S_ISLNK(info.st_mode) && (info.st_mode & 0222)) return true;
    }
    return false;
}

// Each entry's mode below `root` (links left out), by its path.
std::map<std::string, mode_t> modesOf(const fs::path& root)
{
    std::map<std::string, mode_t> modes;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat info {};
        lstat(it->path().c_str(), &info);
        if (!S_ISLNK(info.st_mode)) modes[fs::relative(it->path(), root).string()] = info.st_mode & 07777;
    }
    return modes;
}

fs::path recordPath(const fs::path& mountPoint)
{
    return mountPoint.parent_path() / ("." + mountPoint.filename().string() + ".hdiutil-attached");
}

class HdiutilTest : public testing::Test {
protected:
    ProcessResult hdiutil(const std::vector<std::string>& args)
    {
        return runProcess(helperTool("hdiutil"), args);
    }

    ProcessResult attach(const fs::path& image, const fs::path& mountPoint)
    {
        return hdiutil({"attach", "-readonly", "-nobrowse", "-noautoopen", "-mountpoint", mountPoint.string(),
                        image.string()});
    }

    fs::path newMountPoint(const std::string& name = "quillbox-dmg-TEST")
    {
        const fs::path path = scratch / name;
        fs::create_directory(path);
        return path;
    }

    bool attachedRecordExists(const fs::path& mountPoint) { return fs::exists(recordPath(mountPoint)); }

    // An image made by `hdiutil create` of a folder holding `files` (name -> content).
    fs::path imageOf(const std::string& name, const std::map<std::string, std::string>& files)
    {
        const fs::path source = scratch / (name + "-source");
        fs::create_directory(source);
        for (const auto& [file, content] : files) writeFile(source / file, content);
        fs::path image = scratch / (name + ".dmg");
        const auto result = hdiutil({"create", "-srcfolder", source.string(), image.string()});
        EXPECT_EQ(result.status, 0) << result.output;
        return image;
    }

    // The sample app in a source folder, as an image made by `hdiutil create`.
    fs::path createdImage(const fs::path& source)
    {
        fs::create_directory(source);
        makeApp(source / "Quillbox.app", {"--nested"});
        fs::create_directory_symlink("Quillbox.app/Contents", source / "Contents link");
        writeFile(source / "read me.txt", "");
        fs::permissions(source / "read me.txt", fs::perms(0640));
        fs::create_directory(source / "private");
        writeFile(source / "private/notes", "mine");
        fs::permissions(source / "private/notes", fs::perms(0600));
        fs::permissions(source / "private", fs::perms(0700));
        const fs::path image = scratch / "created.dmg";
        const auto result = hdiutil({"create", "-srcfolder", source.string(), image.string()});
        EXPECT_EQ(result.status, 0) << result.output;
        return image;
    }

    ScratchFolder scratch;
};

TEST_F(HdiutilTest, AttachGivesAReadOnlyCopyOfTheSourceAndDetachRemovesIt)
{
    const fs::path source = scratch / "source";
    const fs::path image = createdImage(source);
    const fs::path mountPoint = newMountPoint();
    fs::permissions(mountPoint, fs::perms(0750));

    const auto attached = attach(image, mountPoint);
    ASSERT_EQ(attached.status, 0) << attached.output;
    EXPECT_EQ(describe(mountPoint), describe(source));
    EXPECT_FALSE(anyWriteBits(mountPoint));
    EXPECT_TRUE(attachedRecordExists(mountPoint));
    // The record keeps each member's mode as the image has it, for a copy out of the mount.
    const auto record = platform::decodeStandInMountRecord(readFile(recordPath(mountPoint)));
    ASSERT_TRUE(record && record->memberModes);
    EXPECT_EQ(*record->memberModes, modesOf(source));
    EXPECT_EQ(record->mode, 0750u);
    // What was signed still verifies once mounted.
    EXPECT_EQ(runProcess(helperTool("codesign"),
                         {"--verify", "--deep", "--strict", (mountPoint / "Quillbox.app").string()})
                  .status,
              0);

    const auto detached = hdiutil({"detach", mountPoint.string()});
    EXPECT_EQ(detached.status, 0) << detached.output;
    EXPECT_TRUE(fs::is_empty(mountPoint));
    EXPECT_EQ(fs::status(mountPoint).permissions(), fs::perms(0750));
    EXPECT_FALSE(attachedRecordExists(mountPoint));

    const auto again = hdiutil({"detach", mountPoint.string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_THAT(again.output, StartsWith("hdiutil: detach failed - "));
}

TEST_F(HdiutilTest, TarPayloadsAttachToo)
{
    const fs::path image = scratch / "payload.tar";
    makePayload(image, {"--format", "tar"});
    const fs::path mountPoint = newMountPoint();
    const auto result = attach(image, mountPoint);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(fs::is_regular_file(mountPoint / "Quillbox.app/Contents/MacOS/Quillbox"));
    EXPECT_FALSE(anyWriteBits(mountPoint));
    EXPECT_EQ(hdiutil({"detach", mountPoint.string()}).status, 0);
}

// Files are written read-only and recorded from their headers; folders, the
// ones the image does not list included, from the tree. A hard link keeps its
// target's mode, as on disk.
TEST_F(HdiutilTest, EveryModeOfATarIsRecordedHardLinksAndUnlistedFoldersIncluded)
{
    const fs::path image = scratch / "links.tar";
    {
        const std::unique_ptr<archive, int (*)(archive*)> writer(archive_write_new(), archive_write_free);
        archive_write_set_format_pax_restricted(writer.get());
        ASSERT_EQ(archive_write_open_filename(writer.get(), image.c_str()), ARCHIVE_OK);
        const auto add = [&](const char* name, mode_t type, mode_t mode, const std::string& content,
                             const char* hardlink = nullptr) {
            archive_entry* entry = archive_entry_new();
            archive_entry_set_pathname(entry, name);
            archive_entry_set_filetype(entry, type);
            archive_entry_set_perm(entry, mode);
            if (hardlink) archive_entry_set_hardlink(entry, hardlink);
            archive_entry_set_size(entry, static_cast<la_int64_t>(content.size()));
            EXPECT_EQ(archive_write_header(writer.get(), entry), ARCHIVE_OK);
            if (!content.empty()) archive_write_data(writer.get(), content.data(), content.size());
            archive_entry_free(entry);
        };
        add("App.app/Contents/data", AE_IFREG, 0640, "data");
        add("App.app/Contents/same", AE_IFREG, 0604, "", "App.app/Contents/data");
        add("App.app/Tools", AE_IFDIR, 0750, "");
        add("App.app/Tools/run", AE_IFREG, 0755, "#!/bin/sh\n");
        ASSERT_EQ(archive_write_close(writer.get()), ARCHIVE_OK);
    }
    const fs::path mountPoint = newMountPoint();
    const auto result = attach(image, mountPoint);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_FALSE(anyWriteBits(mountPoint));

    const auto record = platform::decodeStandInMountRecord(readFile(recordPath(mountPoint)));
    ASSERT_TRUE(record && record->memberModes);
    const std::map<std::string, mode_t>& recorded = *record->memberModes;
    std::map<std::string, mode_t> onDisk = modesOf(mountPoint);
    ASSERT_EQ(recorded.size(), onDisk.size());
    for (const auto& [path, mode] : onDisk) {
        ASSERT_TRUE(recorded.count(path)) << path;
        EXPECT_EQ(mode, recorded.at(path) & 07555) << path;
    }
    EXPECT_EQ(recorded.at("App.app/Contents/data"), 0640u);
    EXPECT_EQ(recorded.at("App.app/Contents/same"), 0640u);
    EXPECT_EQ(recorded.at("App.app/Tools"), 0750u);
    EXPECT_EQ(recorded.at("App.app/Tools/run"), 0755u);
    EXPECT_EQ(recorded.at("App.app/Contents") & 0700, 0700u) << "an unlisted folder, made by the attach";
    EXPECT_EQ(hdiutil({"detach", mountPoint.string()}).status, 0);
}

TEST_F(HdiutilTest, HostileImagesAreRefusedAndLeaveNothing)
{
    const auto kinds = {"dotdot",
                        "inner-dotdot",
                        "absolute",
                        "absolute-symlink",
                        "dotdot-symlink",
                        "link-chain-climb",
                        "write-through-link",
                        "file-over-link",
                        "hardlink-outside",
                        "hardlink-to-link",
                        "device",
                        "fifo"};
    for (const std::string kind : kinds) {
        const fs::path folder = scratch / kind;
        fs::create_directory(folder);
        const fs::path image = folder / "hostile.tar";
        makeFixture({"hostile-image", "--kind", kind, "--out", image.string()});
        const fs::path mountPoint = folder / "mount";
        fs::create_directory(mountPoint);

        const auto result = attach(image, mountPoint);
        EXPECT_EQ(result.status, 1) << kind;
        EXPECT_THAT(result.output, StartsWith("hdiutil: attach failed - image contains an unsafe member"))
            << kind;
        EXPECT_TRUE(fs::is_empty(mountPoint)) << kind;
        EXPECT_FALSE(attachedRecordExists(mountPoint)) << kind;
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "escape.txt"))) << kind;
        EXPECT_EQ(fs::status(mountPoint).permissions() & fs::perms::owner_write, fs::perms::owner_write)
            << kind;
    }
}

TEST_F(HdiutilTest, SetIdAndStickyBitsAreDropped)
{
    const fs::path image = scratch / "setuid.tar";
    makeFixture({"hostile-image", "--kind", "setuid", "--out", image.string()});
    const fs::path mountPoint = newMountPoint();
    ASSERT_EQ(attach(image, mountPoint).status, 0);
    for (const char* name : {"tool", "shared", "sticky"}) {
        struct stat info {};
        ASSERT_EQ(lstat((mountPoint / name).c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07000, 0u) << name;
    }
    struct stat tool {};
    lstat((mountPoint / "tool").c_str(), &tool);
    EXPECT_EQ(tool.st_mode & 07777, 0555u);
}

TEST_F(HdiutilTest, PayloadWhoseMemberEscapesLeavesNothing)
{
    const fs::path image = scratch / "escape.dmg";
    makePayload(image, {"--variant", "escape"});
    const fs::path mountPoint = newMountPoint();
    const auto result = attach(image, mountPoint);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(fs::is_empty(mountPoint));
    EXPECT_FALSE(fs::exists(scratch / "escape.txt"));
}

TEST_F(HdiutilTest, AFailedWriteFailsTheAttachWithTheSystemsReasonAndLeavesNothing)
{
    const fs::path image = imageOf(
        "large",
        {{"a-small.txt", "small"}, {"b-large.bin", std::string(3 << 20, 'q')}, {"c-after.txt", "after"}});
    const fs::path mountPoint = newMountPoint();
    // The kernel lets no file grow past 1 MiB: one short write, then failed ones.
    const auto result =
        runProcess("/usr/bin/prlimit", {"--fsize=1048576", helperTool("hdiutil").string(), "attach",
                                        "-mountpoint", mountPoint.string(), image.string()});
    EXPECT_EQ(result.status, 1) << result.output;
    // Reported where the write failed, not later (libarchive then pads the file out to its size).
    EXPECT_THAT(result.output, StartsWith("hdiutil: attach failed - b-large.bin: Write failed: " +
                                          std::string(std::strerror(EFBIG))));
    EXPECT_TRUE(fs::is_empty(mountPoint));
    EXPECT_FALSE(attachedRecordExists(mountPoint));
    EXPECT_EQ(fs::status(mountPoint).permissions() & fs::perms::owner_write, fs::perms::owner_write);
}

TEST_F(HdiutilTest, AnImageThatCannotFitIsRefusedBeforeAnythingIsWritten)
{
    const fs::path image = scratch / "oversized.tar";
    makeFixture({"hostile-image", "--kind", "oversized", "--out", image.string()});
    ASSERT_LT(fs::file_size(image), 65536u);
    const fs::path mountPoint = newMountPoint();
    const auto result = attach(image, mountPoint);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.output,
                StartsWith("hdiutil: attach failed - not enough space on the mount point's volume: "
                           "the image unpacks to 11258999068"));
    EXPECT_TRUE(fs::is_empty(mountPoint));
    EXPECT_FALSE(attachedRecordExists(mountPoint));
}

// Attaches `image` onto a fresh tmpfs of `options` in a mount namespace of a
// child's own; reports the exit status, what the mount point and its folder
// hold afterwards, and the tool's output. Empty when no such volume can be made.
std::string attachOnSmallVolume(const fs::path& volume, const std::string& options, const fs::path& image)
{
    fs::create_directory(volume);
    const ChildReport report = runInChild([&] {
        if (!mountTmpfsInPrivateNamespace(volume, options)) return std::string();
        const fs::path mountPoint = volume / "quillbox-dmg-TEST";
        fs::create_directory(mountPoint);
        const auto result =
            runProcess(helperTool("hdiutil"), {"attach", "-mountpoint", mountPoint.string(), image.string()});
        std::string text = std::to_string(result.status);
        for (const auto& entry : fs::recursive_directory_iterator(volume))
            text += " " + fs::relative(entry.path(), volume).string();
        return text + "\n" + result.output;
    });
    return report.text;
}

TEST_F(HdiutilTest, OnASmallVolumeTheUnpackedImageAndTheMarginMustFit)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs in a private mount namespace needs root";
    // A 96 MiB volume: 24 MiB leave the 64 MiB margin free, 40 MiB do not.
    const std::string fits = attachOnSmallVolume(scratch / "fits", "size=96m",
                                                 imageOf("fits", {{"data.bin", std::string(24 << 20, 'f')}}));
    if (fits.empty()) GTEST_SKIP() << "no private mount namespace with a tmpfs on this system";
    EXPECT_THAT(
        fits,
        StartsWith("0 .quillbox-dmg-TEST.hdiutil-attached quillbox-dmg-TEST quillbox-dmg-TEST/data.bin\n"));

    const std::string refused = attachOnSmallVolume(
        scratch / "refused", "size=96m", imageOf("refused", {{"data.bin", std::string(40 << 20, 'r')}}));
    EXPECT_THAT(refused, StartsWith("1 quillbox-dmg-TEST\nhdiutil: attach failed - not enough space on the "
                                    "mount point's volume: the image unpacks to 41943040 bytes"));
}

TEST_F(HdiutilTest, AVolumeThatRunsOutOfRoomFailsTheAttachAndLeavesNothing)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs in a private mount namespace needs root";
    std::map<std::string, std::string> files;
    for (int i = 0; i < 30; ++i) files["file" + std::to_string(100 + i)] = "content";
    // Room for the bytes, not for as many files.
    const std::string text =
        attachOnSmallVolume(scratch / "volume", "size=96m,nr_inodes=12", imageOf("many", files));
    if (text.empty()) GTEST_SKIP() << "no private mount namespace with a tmpfs on this system";
    EXPECT_THAT(text, StartsWith("1 quillbox-dmg-TEST\nhdiutil: attach failed - file1"));
    EXPECT_THAT(text, HasSubstr(std::strerror(ENOSPC)));
}

// Two attaches share a volume on which either fits alone but not both: each
// passes its own space check, so one of them runs out of room while writing
// (or, should the other finish first, is refused by the check). Whatever the
// order, an attach that succeeds holds the whole image, and one that fails
// says why and leaves nothing (libarchive only warns of a failed write, and
// then pads the file out to its size).
TEST_F(HdiutilTest, AttachesThatTogetherFillTheVolumeNeverLeaveATruncatedFile)
{
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs in a private mount namespace needs root";
    constexpr std::size_t kSize = 100 << 20;  // 100 MiB each on 192 MiB: 164 MiB with the margin
    const fs::path image = imageOf("half", {{"data.bin", std::string(kSize, 'q')}});
    const fs::path volume = scratch / "volume";
    fs::create_directory(volume);
    const ChildReport report = runInChild([&] {
        if (!mountTmpfsInPrivateNamespace(volume, "size=192m")) return std::string();
        ProcessResult results[2];
        std::thread attaches[2];
        for (int i = 0; i < 2; ++i) {
            // The mount points are folders of the shared volume, their records
            // beside them on the scratch folder's: those writes never fail here.
            const fs::path mountPoint = scratch / ("mount" + std::to_string(i));
            fs::create_directory(volume / std::to_string(i));
            fs::create_directory(mountPoint);
            if (mount((volume / std::to_string(i)).c_str(), mountPoint.c_str(), nullptr, MS_BIND, nullptr) !=
                0)
                return std::string();
            attaches[i] = std::thread([&results, i, mountPoint, &image] {
                results[i] = runProcess(helperTool("hdiutil"),
                                        {"attach", "-mountpoint", mountPoint.string(), image.string()});
            });
        }
        std::string text;
        for (int i = 0; i < 2; ++i) {
            attaches[i].join();
            const fs::path mountPoint = scratch / ("mount" + std::to_string(i));
            const fs::path data = mountPoint / "data.bin";
            const bool whole = fs::exists(data) && readFile(data) == std::string(kSize, 'q');
            const bool nothing = fs::is_empty(mountPoint) && !fs::exists(recordPath(mountPoint));
            text += std::to_string(results[i].status) + (whole ? " whole" : "") +
                    (nothing ? " nothing" : "") + " " +
                    results[i].output.substr(0, results[i].output.find('\n')) + "\n";
        }
        return text;
    });
    if (report.text.empty()) GTEST_SKIP() << "no private mount namespace with a tmpfs on this system";
    const std::vector<std::string> succeeded{"0 whole " + (scratch / "mount0").string(),
                                             "0 whole " + (scratch / "mount1").string()};
    int failures = 0;
    std::istringstream lines(report.text);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("0 ")) {
            EXPECT_TRUE(line == succeeded[0] || line == succeeded[1]) << line;
            continue;
        }
        ++failures;
        EXPECT_THAT(line, StartsWith("1 nothing hdiutil: attach failed - ")) << line;
        EXPECT_TRUE(line.find(std::strerror(ENOSPC)) != std::string::npos ||
                    line.find("not enough space") != std::string::npos)
            << line;
    }
    EXPECT_GE(failures, 1) << report.text;  // both fail when each runs out before the other cleans up
}

TEST_F(HdiutilTest, DetachRefusesDirectoriesItDidNotAttach)
{
    const fs::path plain = newMountPoint("plain");
    writeFile(plain / "keep.txt", "mine");
    auto result = hdiutil({"detach", plain.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.output, StartsWith("hdiutil: detach failed - "));
    EXPECT_EQ(readFile(plain / "keep.txt"), "mine");

    // A directory put where an attached one was is not the attached one.
    const fs::path image = scratch / "payload.dmg";
    makePayload(image);
    const fs::path mountPoint = newMountPoint();
    ASSERT_EQ(attach(image, mountPoint).status, 0);
    fs::rename(mountPoint, scratch / "moved");
    fs::create_directory(mountPoint);
    writeFile(mountPoint / "keep.txt", "mine");
    result = hdiutil({"detach", mountPoint.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(readFile(mountPoint / "keep.txt"), "mine");

    // Nor a link to it.
    fs::create_directory_symlink(scratch / "moved", scratch / "link");
    EXPECT_EQ(hdiutil({"detach", (scratch / "link").string()}).status, 1);
    EXPECT_TRUE(fs::exists(scratch / "moved/Quillbox.app"));
}

TEST_F(HdiutilTest, AttachFailuresLeaveTheMountPointAsItWas)
{
    const fs::path mountPoint = newMountPoint();
    auto result = attach(scratch / "missing.dmg", mountPoint);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.output, StartsWith("hdiutil: attach failed - " + (scratch / "missing.dmg").string() +
                                          ": No such file"));

    writeFile(scratch / "garbage.dmg", std::string(4096, 'x'));
    result = attach(scratch / "garbage.dmg", mountPoint);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.output, HasSubstr("image not recognized"));
    EXPECT_TRUE(fs::is_empty(mountPoint));
    EXPECT_FALSE(attachedRecordExists(mountPoint));

    const fs::path image = scratch / "payload.dmg";
    makePayload(image);
    writeFile(mountPoint / "busy", "");
    result = attach(image, mountPoint);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(fs::directory_iterator(mountPoint)->path().filename().string(), "busy");

    fs::create_directory_symlink(newMountPoint("target"), scratch / "link");
    EXPECT_EQ(attach(image, scratch / "link").status, 1);
    EXPECT_TRUE(fs::is_empty(scratch / "target"));

    EXPECT_EQ(hdiutil({"attach", image.string()}).status, 1);  // no mount point
}

TEST_F(HdiutilTest, ACorruptImageIsRefusedEvenWhenLibarchiveGivesNoReason)
{
    // From the fuzz corpus: a member, then a pax header cut short; libarchive
    // fails on it with no error text at all.
    const fs::path image = fs::path(QB_SOURCE_DIR) / "tests/fuzz/corpus/disk_image/truncated-pax-header.tar";
    const fs::path mountPoint = newMountPoint();
    const auto result = attach(image, mountPoint);
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.output, StartsWith("hdiutil: attach failed - image is corrupt: "));
    EXPECT_TRUE(fs::is_empty(mountPoint));
    EXPECT_FALSE(attachedRecordExists(mountPoint));
}

TEST_F(HdiutilTest, DetachAfterAStoppedAttachLeavesNothing)
{
    // Big enough that the attach is still extracting when it is stopped.
    const fs::path source = scratch / "big";
    fs::create_directory(source);
    for (int i = 0; i < 8; ++i)
        writeFile(source / ("part" + std::to_string(i)), std::string(8 << 20, static_cast<char>('a' + i)));
    const fs::path image = scratch / "big.dmg";
    ASSERT_EQ(hdiutil({"create", "-srcfolder", source.string(), image.string()}).status, 0);
    const fs::path mountPoint = newMountPoint();

    const std::string tool = helperTool("hdiutil").string();
    std::vector<std::string> args{tool, "attach", "-mountpoint", mountPoint.string(), image.string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!attachedRecordExists(mountPoint) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);

    hdiutil({"detach", mountPoint.string()});
    EXPECT_TRUE(fs::is_empty(mountPoint));
    EXPECT_FALSE(attachedRecordExists(mountPoint));
}

// A chain of 4,000 nested folders: its paths are far longer than PATH_MAX,
// and the tool may hold far fewer descriptors than there are folders. After
// the deepest file, a hard link to it near the top makes the extraction climb
// back up the whole chain.
TEST_F(HdiutilTest, FourThousandNestedFoldersAttachAndDetachWithFewDescriptors)
{
    constexpr int kDepth = 4000;
    std::string deepest;
    for (int i = 0; i < kDepth; ++i) deepest += i ? "/d" : "d";
    const fs::path image = scratch / "deep.tar";
    {
        qbtools::ImageWriter writer(image, qbtools::ImageFormat::Tar);
        const auto add = [&writer](const std::string& name, mode_t type, mode_t perm, std::string_view data,
                                   const char* hardlink = nullptr) {
            const std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                                 archive_entry_free);
            archive_entry_set_pathname(entry.get(), name.c_str());
            archive_entry_set_filetype(entry.get(), type);
            archive_entry_set_perm(entry.get(), perm);
            if (hardlink) archive_entry_set_hardlink(entry.get(), hardlink);
            writer.addEntry(entry.get(), data);
        };
        std::string folder;
        for (int i = 0; i < kDepth; ++i) {
            folder += i ? "/d" : "d";
            add(folder, AE_IFDIR, i + 1 == kDepth ? 0750 : 0755, {});
        }
        add(deepest + "/file", AE_IFREG, 0640, "at the bottom");
        add("d/same", AE_IFREG, 0604, {}, (deepest + "/file").c_str());
        writer.finish();
    }
    const fs::path mountPoint = newMountPoint();
    const auto withFewDescriptors = [](const std::vector<std::string>& args) {
        std::vector<std::string> command{"--nofile=64", helperTool("hdiutil").string()};
        command.insert(command.end(), args.begin(), args.end());
        return runProcess("/usr/bin/prlimit", command);
    };

    const auto attached = withFewDescriptors({"attach", "-mountpoint", mountPoint.string(), image.string()});
    ASSERT_EQ(attached.status, 0) << attached.output.substr(0, 300);
    // Reached folder by folder: the whole path is too long for the system.
    int folderFd = open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < kDepth && folderFd >= 0; ++i) {
        const int next = openat(folderFd, "d", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(folderFd);
        folderFd = next;
    }
    ASSERT_GE(folderFd, 0) << std::strerror(errno);
    struct stat folder {
    }, file{}, same{};
    EXPECT_EQ(fstat(folderFd, &folder), 0);
    EXPECT_EQ(fstatat(folderFd, "file", &file, AT_SYMLINK_NOFOLLOW), 0);
    close(folderFd);
    EXPECT_EQ(folder.st_mode & 07777, 0550u);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    EXPECT_EQ(file.st_mode & 07777, 0440u);
    EXPECT_EQ(file.st_size, 13);
    ASSERT_EQ(lstat((mountPoint / "d/same").c_str(), &same), 0);
    EXPECT_EQ(same.st_ino, file.st_ino);
    EXPECT_EQ(fs::status(mountPoint / "d").permissions(), fs::perms(0555));
    const auto record = platform::decodeStandInMountRecord(readFile(recordPath(mountPoint)));
    ASSERT_TRUE(record && record->memberModes);
    EXPECT_EQ(record->memberModes->size(), static_cast<std::size_t>(kDepth + 2));
    EXPECT_EQ(record->memberModes->at(deepest), 0750u);
    EXPECT_EQ(record->memberModes->at(deepest + "/file"), 0640u);
    EXPECT_EQ(record->memberModes->at("d/same"), 0640u);

    const auto detached = withFewDescriptors({"detach", mountPoint.string()});
    EXPECT_EQ(detached.status, 0) << detached.output.substr(0, 300);
    EXPECT_TRUE(fs::is_empty(mountPoint));
    EXPECT_FALSE(attachedRecordExists(mountPoint));
}

// An ISO 9660 image of one folder of `mode` with a file inside.
void writeFolderImage(const fs::path& image, mode_t mode)
{
    qbtools::ImageWriter writer(image, qbtools::ImageFormat::Iso9660);
    const auto add = [&writer](const char* name, mode_t type, mode_t perm, std::string_view data) {
        const std::unique_ptr<archive_entry, void (*)(archive_entry*)> entry(archive_entry_new(),
                                                                             archive_entry_free);
        archive_entry_set_pathname(entry.get(), name);
        archive_entry_set_filetype(entry.get(), type);
        archive_entry_set_perm(entry.get(), perm);
        writer.addEntry(entry.get(), data);
    };
    add("folder", AE_IFDIR, mode, {});
    add("folder/file", AE_IFREG, 0644, "inside");
    writer.finish();
}

std::string octal(mode_t mode)
{
    std::ostringstream text;
    text << std::oct << std::setw(4) << std::setfill('0') << (mode & 07777);
    return text.str();
}

// A mount point's mode and whatever is left in it or beside it.
std::string leftAt(const fs::path& mountPoint)
{
    struct stat info {};
    std::string text = lstat(mountPoint.c_str(), &info) == 0 ? octal(info.st_mode) : "gone";
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(mountPoint, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error))
        text += " " + fs::relative(it->path(), mountPoint).string();
    if (error) text += " (" + error.message() + ")";
    if (fs::exists(fs::symlink_status(recordPath(mountPoint)))) text += " and its record";
    return text;
}

// A folder its owner cannot read or enter is refused by the attach (it cannot
// be made read-only), and one of any mode may end up in a mounted tree; either
// way the clean-up and the detach remove it all. Run as an ordinary user:
// root passes every permission check.
TEST_F(HdiutilTest, FoldersOfAnyModeGoWithARefusedAttachAndWithADetach)
{
    struct Case {
        mode_t mode;
        std::string refusal;  // why attach refuses the folder; empty when it attaches
    };
    const std::vector<Case> cases{{0000, "folder: Permission denied"},
                                  {0100, "folder: Permission denied"},
                                  {0200, "folder: Permission denied"},
                                  {0400, "cannot read directory: Permission denied"},
                                  {0500, ""},
                                  {0600, "cannot read directory: Permission denied"}};
    constexpr mode_t kAttachable = 0500;
    const UnprivilegedArea area;
    const fs::path tool = area.reachableCopy(helperTool("hdiutil"));
    const auto imageOf = [&area](mode_t mode) { return area.path() / ("folder-" + octal(mode) + ".iso"); };
    for (const Case& row : cases) writeFolderImage(imageOf(row.mode), row.mode);

    // A refused mode reaches the detach as a mode changed in a mounted tree,
    // on a mount point of its own.
    const auto mountPointOf = [&area](const Case& row) {
        return area.writable() / (octal(row.mode) + (row.refusal.empty() ? "" : "-changed"));
    };
    std::string expected;
    for (const Case& row : cases) {
        expected += octal(row.mode) + ": ";
        expected += row.refusal.empty() ? "attached" : "attach failed - " + row.refusal + ", left 0750";
        expected += "; \"" + mountPointOf(row).string() + "\" ejected., left 0750\n";
    }
    const ChildReport report = runAsUnprivilegedUser([&] {
        const auto run = [&tool](const std::vector<std::string>& args) {
            const ProcessResult result = runProcess(tool, args);
            std::string output = result.output.substr(0, result.output.find('\n'));
            if (output.starts_with("hdiutil: ")) output.erase(0, 9);
            return std::make_pair(result.status, output);
        };
        const auto attach = [&run, &imageOf](const fs::path& mountPoint, mode_t mode) {
            fs::create_directory(mountPoint);
            fs::permissions(mountPoint, fs::perms(0750));
            return run({"attach", "-mountpoint", mountPoint.string(), imageOf(mode).string()});
        };
        std::string text;
        for (const Case& row : cases) {
            text += octal(row.mode) + ": ";
            const fs::path first = area.writable() / octal(row.mode);
            const auto [status, output] = attach(first, row.mode);
            if (status == 0) {
                text += "attached";
            } else {
                text += output + ", left " + leftAt(first);
                if (attach(mountPointOf(row), kAttachable).first != 0) {
                    text += "; the " + octal(kAttachable) + " image did not attach\n";
                    continue;
                }
                fs::permissions(mountPointOf(row) / "folder", fs::perms(row.mode));
            }
            const auto detached = run({"detach", mountPointOf(row).string()});
            text += "; " + detached.second + ", left " + leftAt(mountPointOf(row)) + "\n";
        }
        return text;
    });
    EXPECT_TRUE(report.completed) << report.text;
    EXPECT_EQ(report.text, expected);
}

TEST_F(HdiutilTest, CreateRefusesAnExistingImageAndTooDeepTrees)
{
    const fs::path source = scratch / "source";
    fs::path deep = source;
    for (int i = 0; i < 14; ++i) deep /= "d" + std::to_string(i);
    fs::create_directories(deep);
    auto result = hdiutil({"create", "-srcfolder", source.string(), (scratch / "deep.dmg").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_THAT(result.output, HasSubstr("nested deeper than 13"));
    EXPECT_FALSE(fs::exists(scratch / "deep.dmg"));

    writeFile(scratch / "exists.dmg", "old");
    result = hdiutil({"create", "-srcfolder", source.string(), (scratch / "exists.dmg").string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(readFile(scratch / "exists.dmg"), "old");
}

// An ISO image whose directory claims 4,294,445,056 bytes: libarchive's reader
// reserves a read-ahead of that size while hdiutil surveys the members, but
// fills only what the 59 kB file holds. The refusal must not touch the rest.
// A sanitized build writes the shadow of the whole reservation when it is
// freed (an eighth of 4 GiB, some 530 MiB in all), which its ceiling allows
// for; either ceiling is far below the 4 GiB a filled reservation would take.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::int64_t kReadAheadPeakBound = std::int64_t{1} << 30;
#else
constexpr std::int64_t kReadAheadPeakBound = std::int64_t{64} << 20;
#endif

// How a program ended and the peak resident memory of its own process. The
// kernel starts a spawned child's peak at its parent's (the high-water mark
// of the address space it replaces at exec), and this test process may have
// grown in earlier tests; so a small python3 spawns the program and reports
// what wait4 gives for it alone, on a last line after the program's output.
struct PeakMeasured {
    int status = -1;
    std::int64_t peakResidentBytes = -1;
    std::string output;
};

PeakMeasured runMeasuringPeak(const fs::path& program, const std::vector<std::string>& args)
{
    std::vector<std::string> wrapped{"-c",
                                     "import os, sys\n"
                                     "pid = os.posix_spawn(sys.argv[1], sys.argv[1:], os.environ)\n"
                                     "_, status, usage = os.wait4(pid, 0)\n"
                                     "print(os.waitstatus_to_exitcode(status), usage.ru_maxrss * 1024)\n",
                                     program.string()};
    wrapped.insert(wrapped.end(), args.begin(), args.end());
    const ProcessResult result = runProcess("/usr/bin/python3", wrapped);
    PeakMeasured measured;
    const std::size_t lastLine = result.output.rfind('\n', result.output.size() - 2);
    measured.output = result.output.substr(0, lastLine == std::string::npos ? 0 : lastLine + 1);
    std::istringstream(result.output.substr(measured.output.size())) >> measured.status >>
        measured.peakResidentBytes;
    return measured;
}

TEST_F(HdiutilTest, AnImageAskingAFourGigabyteReadAheadIsRefusedWithoutTakingTheMemory)
{
    const fs::path image =
        fs::path(QB_SOURCE_DIR) / "tests/fuzz/corpus/disk_image/disk-image-4g-read-ahead.iso";
    const fs::path mountPoint = newMountPoint();
    const PeakMeasured result =
        runMeasuringPeak(helperTool("hdiutil"), {"attach", "-readonly", "-nobrowse", "-noautoopen",
                                                 "-mountpoint", mountPoint.string(), image.string()});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "hdiutil: attach failed - image not recognized\n");
    RecordProperty("peakResidentBytes", std::to_string(result.peakResidentBytes));
    EXPECT_GT(result.peakResidentBytes, 0);
    EXPECT_LT(result.peakResidentBytes, kReadAheadPeakBound);
    EXPECT_TRUE(fs::is_empty(mountPoint));
    EXPECT_FALSE(attachedRecordExists(mountPoint));
}

}  // namespace
}  // namespace qb::test
