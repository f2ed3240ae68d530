/*
 * Checks how installationSnapshot describes, or refuses, what stands at an install location, using
 * real directories on disk. The fixture points the engine at an installer bundle once for the
 * suite, then gives each test a fresh directory to fill. The accepting tests take a snapshot,
 * alter one thing and compare again, since equality of two snapshots is what tells an untouched
 * app from a changed one. The refusing tests expect an InstallFailure with a particular text.
 */
#include "engine/installation_snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "bundle_fixture.h"
#include "engine_fixture.h"
#include "foundation/install_failure.h"
#include "foundation/l10n.h"

namespace fs = std::filesystem;
using qb::test::plistInteger;
using qb::test::plistString;

namespace {

// Matching against this set is exact, including case: "AI.quillbox.desktop" is refused further
// down.
const std::set<std::string> allowed{"ai.quillbox.desktop", "zi.duvirarado.devavev"};

// `info` is a run of plist entries, joined by plain string concatenation, so a test can leave out
// or mistype a single key.
void makeApp(const fs::path& app, const std::string& info)
{
    qb::test::writeBundle(app, info);
    qb::test::writeFile(app / "Contents" / "MacOS" / "Quillbox", "#!/bin/sh\n");
    qb::test::writeFile(app / "Contents" / "Resources" / "app.asar", std::string(4096, 'q'));
}

const std::string quillbox = plistString("CFBundleIdentifier", "ai.quillbox.desktop") +
                             plistString("CFBundleShortVersionString", "2.3.0");

class InstallationSnapshotTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        qb::test::useInstallerBundle(qb::test::freshDirectory("snapshot") / "Installer.app",
                                     qb::test::standardInstallerInfo(), R"({"kind":"personal"})");
    }
    void SetUp() override { dir_ = qb::test::freshDirectory("snapshot"); }

    // Accepting the path is recorded as a failure without stopping the test, so the remaining
    // paths are still tried. An exception of another type escapes and fails the test.
    void expectRefusal(const fs::path& url, const char* key)
    {
        try {
            InstallerEngine::installationSnapshot(url, allowed);
            ADD_FAILURE() << "accepted " << url;
        } catch (const InstallFailure& failure) {
            EXPECT_EQ(failure.errorDescription(), L10n::text(key)) << url;
            EXPECT_FALSE(failure.telemetryStage());
        }
    }

    fs::path dir_;
};

TEST_F(InstallationSnapshotTest, NothingThereIsAnEmptySnapshot)
{
    const auto first = InstallerEngine::installationSnapshot(dir_ / "Quillbox.app", allowed);
    EXPECT_EQ(first, InstallationSnapshot{});
    // Equality with a default snapshot would also hold if the defaults were filled in, so each
    // field is checked to be empty as well.
    EXPECT_FALSE(first.exists || first.bundleId || first.version || first.fileNumber ||
                 first.modificationDate);
    EXPECT_EQ(InstallerEngine::installationSnapshot(dir_ / "Quillbox.app", allowed), first);
}

TEST_F(InstallationSnapshotTest, DescribesTheBundleDirectoryItself)
{
    const fs::path app = dir_ / "Quillbox.app";
    makeApp(app, quillbox);
    struct stat status {};
    // lstat reads the entry itself without following links, which gives the expected inode and
    // date independently of the engine.
    ASSERT_EQ(lstat(app.c_str(), &status), 0);

    const auto snapshot = InstallerEngine::installationSnapshot(app, allowed);
    EXPECT_TRUE(snapshot.exists);
    EXPECT_EQ(snapshot.bundleId, "ai.quillbox.desktop");
    EXPECT_EQ(snapshot.version, "2.3.0");
    EXPECT_EQ(snapshot.fileNumber, status.st_ino);
    // The date must keep its nanoseconds: 5 s and 7 ns has to come out as 5,000,000,007 ns, not as
    // 5 s.
    EXPECT_EQ(snapshot.modificationDate->time_since_epoch(),
              std::chrono::seconds(status.st_mtim.tv_sec) + std::chrono::nanoseconds(status.st_mtim.tv_nsec));
    EXPECT_EQ(InstallerEngine::installationSnapshot(app, allowed), snapshot) << "an untouched app";
}

TEST_F(InstallationSnapshotTest, AnIdenticalCopyInItsPlaceIsAChange)
{
    const fs::path app = dir_ / "Quillbox.app";
    makeApp(app, quillbox);
    const auto before = InstallerEngine::installationSnapshot(app, allowed);

    // Same contents, same dates: only the identity of the directory differs.
    const fs::path copy = dir_ / ".copy.app";
    // The copy is made while the original still exists. Two live directories cannot share an inode
    // number, whereas deleting first could let the file system hand the old number out again.
    fs::copy(app, copy, fs::copy_options::recursive);
    struct stat status {};
    // The dates have to be read before remove_all, because they are put back on the copy
    // afterwards.
    ASSERT_EQ(lstat(app.c_str(), &status), 0);
    fs::remove_all(app);
    fs::rename(copy, app);
    const struct timespec times[2] = {status.st_atim, status.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, app.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

    const auto after = InstallerEngine::installationSnapshot(app, allowed);
    EXPECT_EQ(after.bundleId, before.bundleId);
    EXPECT_EQ(after.version, before.version);
    EXPECT_EQ(after.modificationDate, before.modificationDate);
    EXPECT_NE(after.fileNumber, before.fileNumber);
    EXPECT_NE(after, before);
}

TEST_F(InstallationSnapshotTest, TouchingTheBundleIsAChange)
{
    const fs::path app = dir_ / "Quillbox.app";
    makeApp(app, quillbox);
    const auto before = InstallerEngine::installationSnapshot(app, allowed);
    // UTIME_OMIT leaves the access time alone, so only the modification time moves, here to one
    // nanosecond past a whole second.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 1}};
    ASSERT_EQ(utimensat(AT_FDCWD, app.c_str(), times, 0), 0);
    const auto after = InstallerEngine::installationSnapshot(app, allowed);
    EXPECT_EQ(after.fileNumber, before.fileNumber);
    EXPECT_NE(after, before);
}

TEST_F(InstallationSnapshotTest, VersionIsAbsentUnlessItIsText)
{
    // One bundle has no version key, the other has the integer 2; both must end up without a
    // version.
    makeApp(dir_ / "a.app", plistString("CFBundleIdentifier", "zi.duvirarado.devavev"));
    makeApp(dir_ / "b.app", plistString("CFBundleIdentifier", "ai.quillbox.desktop") +
                                plistInteger("CFBundleShortVersionString", 2));
    for (const char* name : {"a.app", "b.app"}) {
        const auto snapshot = InstallerEngine::installationSnapshot(dir_ / name, allowed);
        EXPECT_TRUE(snapshot.exists) << name;
        EXPECT_FALSE(snapshot.version) << name;
        // An absent version and an empty one are different values, so they must not compare equal.
        InstallationSnapshot withVersion = snapshot;
        withVersion.version = "";
        EXPECT_NE(snapshot, withVersion);
    }
}

TEST_F(InstallationSnapshotTest, RefusesWhatMayNotBeReplaced)
{
    makeApp(dir_ / "Real.app", quillbox);
    // The target is an acceptable bundle, so the link itself is the only ground for refusal.
    fs::create_directory_symlink(dir_ / "Real.app", dir_ / "Link.app");
    // The target is never created. Following this link would make the location look empty instead
    // of occupied.
    fs::create_directory_symlink(dir_ / "Gone.app", dir_ / "Dangling.app");
    qb::test::writeFile(dir_ / "File.app", "x");
    fs::create_directories(dir_ / "Folder.app" / "Contents");
    makeApp(dir_ / "Other.app", plistString("CFBundleIdentifier", "com.example.editor"));
    makeApp(dir_ / "Cased.app", plistString("CFBundleIdentifier", "AI.quillbox.desktop"));

    expectRefusal(dir_ / "Link.app", "error.install_location_link");
    expectRefusal(dir_ / "Dangling.app", "error.install_location_link");
    expectRefusal(dir_ / "File.app", "error.install_location_link");
    expectRefusal(dir_ / "Folder.app", "error.install_location");
    expectRefusal(dir_ / "Other.app", "error.install_location");
    expectRefusal(dir_ / "Cased.app", "error.install_location");
    // The same bundle passes with the usual set of identifiers; here the set alone causes the
    // refusal.
    EXPECT_THROW(InstallerEngine::installationSnapshot(dir_ / "Real.app", {"com.example.only"}),
                 InstallFailure);
}

}  // namespace
