/*
 * Runs InstallerEngine::install on signed test apps and checks the app folder, the origin record
 * and the log after success, after failures at many steps, and after a rollback that fails itself.
 * Failures come from FileManager's fault hook, which can throw when a chosen operation reaches a
 * chosen path, or from files arranged in the way. The hook is shared by the whole process, so it
 * has to be cleared before the next install is prepared. InstallTransactionTest holds the paths
 * and the shared apps; UnprivilegedInstallTest moves the paths into an area of another user and
 * installs from a child process.
 */
#include "engine/install_transaction.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>

#include "engine/verification_cancellation.h"
#include "engine/verify_and_mount.h"
#include "engine_fixture.h"
#include "foundation/install_failure.h"
#include "foundation/l10n.h"
#include "platform/bundle.h"
#include "platform/file_attributes.h"
#include "platform/file_manager.h"
#include "platform/home_directory.h"
#include "signed_payloads.h"
#include "support/tree_modes.h"
#include "support/unprivileged_child.h"

namespace fs = std::filesystem;
namespace FileManager = platform::FileManager;
using qb::test::LogCapture;

namespace {

// The account runAsUnprivilegedUser switches to.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// No install in these tests writes the kind "previous", so finding these bytes afterwards proves
// that the old record was kept or put back, not written anew.
constexpr const char* kPreviousOrigin = R"({"schemaVersion":1,"region":"global","kind":"previous"})";

std::string readFile(const fs::path& file)
{
    // A file that cannot be opened reads as an empty string, so a missing record shows up as a
    // failed comparison.
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& file, const std::string& bytes)
{
    // Existing content is replaced. The parent folder must exist already, as the stream creates
    // none.
    std::ofstream(file, std::ios::binary) << bytes;
}

// The fallback equals none of the versions expected here, so a bundle without a version fails a
// comparison with a readable value.
std::string versionAt(const fs::path& app) { return platform::Bundle(app).shortVersion().value_or("<none>"); }

// Entries a transaction may leave beside the destination.
std::vector<std::string> leftoversIn(const fs::path& directory)
{
    // Staged copies and backups both carry this prefix, so one search finds either kind.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory))
        if (entry.path().filename().string().starts_with(".quillbox-"))
            names.push_back(entry.path().filename().string());
    return names;
}

[[noreturn]] void injectedFailure(const fs::path& item)
{
    // The io_error code is what the tests look for to tell an injected fault from a real one such
    // as a denied permission.
    throw fs::filesystem_error("injected", item, std::make_error_code(std::errc::io_error));
}

class InstallTransactionTest : public testing::Test {
public:  // the failure table below arranges and acts through lambdas
    void SetUp() override
    {
        // Set again for each test, because UnprivilegedInstallTest points the main bundle at a
        // copy of its own.
        qb::test::useBuiltInstallerBundle();
        // The folder is named "Applications-" plus a number; the case "flush of the swap"
        // recognises it by that prefix.
        applications_ = qb::test::freshDirectory("Applications");
        destination_ = applications_ / "Quillbox.app";
        originDirectory_ = platform::homeDirectory() / ".quillbox";
        originFile_ = originDirectory_ / "installer-origin-mac.json";
        // HOME is the same for all tests, so a record from an earlier one would otherwise pass for
        // the previous origin.
        fs::remove_all(originDirectory_);
        entry_ = qb::test::standardEntry();
        release_ = qb::test::releaseFor({});
        // An empty path means the app has not been made yet. Each app is built once per process
        // and then shared, so tests must copy it before changing anything in it.
        if (newApp().empty()) newApp() = qb::test::makeSignedApp();
        if (oldApp().empty())
            oldApp() = qb::test::makeSignedApp({"--version", "1.0.0", "--build-version", "1000"});
    }
    // A hook left behind would also hold references to locals of the finished test.
    void TearDown() override { FileManager::setFaultHook(nullptr); }

    // Signed apps shared by the tests: the release and what was installed before.
    static fs::path& newApp()
    {
        // A static inside the function outlives the fixture object, which is created anew for each
        // test.
        static fs::path app;
        return app;
    }
    static fs::path& oldApp()
    {
        static fs::path app;
        return app;
    }

    void installOldAppAndOrigin()
    {
        // Installs by plain copy, without the transaction, so the starting state does not depend
        // on the code under test.
        FileManager::copyItem(oldApp(), destination_);
        fs::create_directories(originDirectory_);
        writeFile(originFile_, kPreviousOrigin);
    }

    fs::path install(bool hadApp, const fs::path& app = {})
    {
        // An empty path selects the shared new app. hadApp is the caller's claim about the
        // destination and may disagree with the disk, which the two swap cases below make use of.
        return InstallerEngine::install(app.empty() ? newApp() : app, destination_, release_, entry_,
                                        std::nullopt, hadApp);
    }

    fs::path applications_;
    fs::path destination_;
    fs::path originDirectory_;
    fs::path originFile_;
    Entry entry_;
    Release release_;
};

TEST_F(InstallTransactionTest, AFreshInstallMovesTheVerifiedCopyIntoPlace)
{
    LogCapture log;
    EXPECT_EQ(install(false), destination_);
    EXPECT_EQ(versionAt(destination_), "1.2.3");
    EXPECT_TRUE(leftoversIn(applications_).empty());
    // The record is compared byte for byte, with its key order. Slashes in the path are written
    // escaped, so /a/Quillbox.app appears as \/a\/Quillbox.app.
    EXPECT_EQ(readFile(originFile_),
              R"({"schemaVersion":1,"region":"global","bundleId":"ai.quillbox.desktop",)"
              R"("appVersion":"1.2.3","installPath":")" +
                  std::regex_replace(destination_.string(), std::regex("/"), "\\/") +
                  R"(","kind":"personal"})");
    struct stat status {};
    ASSERT_EQ(::stat(originFile_.c_str(), &status), 0);
    // The mask drops the file type and keeps the permission and set-id bits; 0600 leaves the
    // record to its owner alone.
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    const std::vector<std::string> messages = log.messages();
    // Fatal on purpose: front() and back() below need a list that is not empty.
    ASSERT_GE(messages.size(), 8u);
    EXPECT_EQ(messages.front(),
              "Installing Quillbox: destination=" + destination_.string() + ", replacing=false");
    EXPECT_EQ(messages.back(), "Installation transaction completed");
    // The whole line must match, so only commands whose last argument is the staged copy count.
    // The name ends in a UUID in upper case, in groups of 8, 4, 4, 4 and 12 digits.
    const std::regex staged(
        "Running command: .* " + applications_.string() +
        "/\\.quillbox-stage-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.app");
    // Three commands must run on the staged copy itself; a check moved to the source app would
    // lower the count.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [&](const std::string& line) { return std::regex_match(line, staged); }),
              3);
}

TEST_F(InstallTransactionTest, AnUpdateKeepsTheOldAppAsABackupUntilTheEnd)
{
    installOldAppAndOrigin();
    entry_.kind = "channel";
    entry_.channelId = "1234";
    const Tid tid{"11", "22", "033", "44"};
    fs::path backup;
    std::string backupVersion;
    // Here the hook only watches and throws nothing. It is called before the item is removed,
    // which is the last chance to read the backup's version. Comparing the parent folder limits it
    // to entries directly beside the destination.
    FileManager::setFaultHook([&](FileManager::Operation operation, const fs::path& item) {
        if (operation == FileManager::Operation::remove && item.parent_path() == applications_) {
            backup = item;
            backupVersion = versionAt(item);
        }
    });
    LogCapture log;
    // The call is written out because the install() helper passes no tracking ids.
    EXPECT_EQ(InstallerEngine::install(newApp(), destination_, release_, entry_, tid, true), destination_);
    EXPECT_EQ(log.messages().front(),
              "Installing Quillbox: destination=" + destination_.string() + ", replacing=true");

    EXPECT_EQ(versionAt(destination_), "1.2.3");
    EXPECT_TRUE(
        std::regex_match(backup.filename().string(),
                         std::regex("\\.quillbox-backup-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-"
                                    "[0-9A-F]{12}\\.app")))
        << backup;
    // At the moment of its removal the backup still held the old version, so it was whole until
    // then.
    EXPECT_EQ(backupVersion, "1.0.0");
    EXPECT_TRUE(leftoversIn(applications_).empty());
    const std::string origin = readFile(originFile_);
    // The third id begins with a zero, which shows that ids are recorded as text and not as
    // numbers.
    EXPECT_TRUE(origin.ends_with(R"("kind":"channel","channelId":"1234",)"
                                 R"("tid":{"tid1":"11","tid2":"22","tod1":"033","tod2":"44"}})"))
        << origin;

    // Outside a channel build the tracking ids are not recorded.
    entry_.kind = "personal";
    entry_.channelId.reset();
    FileManager::setFaultHook(nullptr);
    InstallerEngine::install(newApp(), destination_, release_, entry_, tid, true);
    EXPECT_TRUE(readFile(originFile_).ends_with(R"("kind":"personal"})")) << readFile(originFile_);
}

TEST_F(InstallTransactionTest, AMountedPayloadInstallsAndAnUpdateReplacesIt)
{
    // The order matters: the second pass updates the app that the first one installed at the same
    // destination.
    for (const bool hadApp : {false, true}) {
        SCOPED_TRACE(hadApp ? "update" : "fresh install");
        const auto payload = qb::test::makeSignedPayload();
        const Release release = qb::test::releaseFor(payload.digest);
        VerificationCancellation cancellation;
        // The mounted image is the source of the copy, so it has to stay mounted until the install
        // returns; cleanup comes after that and before the check for remaining mount points.
        const PreparedPayload prepared =
            InstallerEngine::verifyAndMount(payload.image, release, entry_, true, cancellation);
        EXPECT_EQ(
            InstallerEngine::install(prepared.appURL, destination_, release, entry_, std::nullopt, hadApp),
            destination_);
        InstallerEngine::cleanup(prepared);
        EXPECT_EQ(versionAt(destination_), "1.2.3");
        EXPECT_TRUE(leftoversIn(applications_).empty());
        EXPECT_TRUE(qb::test::mountPointsLeft().empty());
        // The installed copy is sealed exactly as the image was.
        const auto verified = qb::test::runProcess(qb::test::helperTool("codesign"),
                                                   {"--verify", "--deep", "--strict", destination_.string()});
        EXPECT_EQ(verified.status, 0) << verified.output;
    }
}

TEST_F(InstallTransactionTest, TheInstalledAppCarriesTheImagesOwnModes)
{
    // A signed app with modes of its own (write bits are not sealed) made into an image.
    const fs::path source = qb::test::freshDirectory("image-source");
    const fs::path app = source / "Quillbox.app";
    // The modes are changed on a copy, since the shared app is used by other tests.
    FileManager::copyItem(newApp(), app);
    ::chmod((app / "Contents/Resources").c_str(), 0775);
    ::chmod((app / "Contents/Info.plist").c_str(), 0664);
    // The modes set above include group write. With a umask of 022, a copy that lets the umask
    // apply would turn 0775 into 0755 and 0664 into 0644, and the comparison would show it.
    const fs::path image = qb::test::freshDirectory("image") / "modes.dmg";
    const auto created = qb::test::runProcess(qb::test::helperTool("hdiutil"),
                                              {"create", "-srcfolder", source.string(), image.string()});
    ASSERT_EQ(created.status, 0) << created.output;

    VerificationCancellation cancellation;
    const PreparedPayload prepared =
        InstallerEngine::verifyAndMount(image, release_, entry_, true, cancellation);
    InstallerEngine::install(prepared.appURL, destination_, release_, entry_, std::nullopt, false);
    InstallerEngine::cleanup(prepared);
    EXPECT_EQ(qb::test::modesBelow(destination_), qb::test::modesBelow(app));
    struct stat installed {};
    ASSERT_EQ(::lstat(destination_.c_str(), &installed), 0);
    struct stat original {};
    ASSERT_EQ(::lstat(app.c_str(), &original), 0);
    // The app folder is compared on its own, by its mode bits without the file type.
    EXPECT_EQ(installed.st_mode & 07777, original.st_mode & 07777);
}

// Where the transaction fails and what must be as before afterwards.
TEST_F(InstallTransactionTest, EveryFailureRollsBackToTheStateBefore)
{
    // Each case starts from the old app and record, changes something in arrange, and runs the
    // install in act. An empty arrange means that the app passed in act, or a wrong hadApp, is
    // enough to cause the failure.
    struct Case {
        const char* name;
        std::function<void(InstallTransactionTest&)> arrange;
        std::function<fs::path(InstallTransactionTest&)> act;  // installs; returns nothing on failure
        std::function<bool(const std::exception&)> expectedError;
        bool oldAppRemains;  // else nothing is at the destination afterwards
    };
    // An exception of another type makes the cast null and the answer false, so a failure for some
    // other reason does not pass for the injected one.
    const auto ioError = [](const std::exception& error) {
        const auto* failure = dynamic_cast<const fs::filesystem_error*>(&error);
        return failure && failure->code() == std::errc::io_error;
    };
    const auto failOn = [](FileManager::Operation failing,
                           const std::function<bool(const fs::path&)>& matches) {
        // Both values are captured by copy because the returned function, and the hook it sets,
        // are used after failOn has returned.
        return [failing, matches](InstallTransactionTest&) {
            FileManager::setFaultHook(
                [failing, matches](FileManager::Operation operation, const fs::path& item) {
                    // Operation and path must both match; everything else in the transaction goes
                    // on normally, so the fault hits one chosen step.
                    if (operation == failing && matches(item)) injectedFailure(item);
                });
        };
    };
    const auto any = [](const fs::path&) { return true; };
    const Case cases[] = {
        {"copy",
         failOn(FileManager::Operation::copy,
                [](const fs::path& item) { return item.filename() == "PkgInfo"; }),
         [](InstallTransactionTest& test) { return test.install(true); }, ioError, true},
        {"signature of the copy",
         {},
         [](InstallTransactionTest& test) {
             // The error must be that of a failed command, which separates this case from the team
             // check, whose error is a localised text.
             return test.install(true, qb::test::makeSignedApp({"--variant", "tampered"}));
         },
         [](const std::exception& error) { return qb::test::isCommandFailure(error.what()); },
         true},
        {"team of the copy",
         {},
         [](InstallTransactionTest& test) {
             return test.install(true, qb::test::makeSignedApp({"--variant", "wrong-team"}));
         },
         [](const std::exception& error) { return error.what() == L10n::text("error.staged_signing_team"); },
         true},
        {"swap: the app vanished", [](InstallTransactionTest& test) { fs::remove_all(test.destination_); },
         [](InstallTransactionTest& test) { return test.install(true); },
         [](const std::exception& error) {
             // The install is told that an app exists, but arrange removed it, so there is nothing
             // to exchange. Nothing may be left at the destination afterwards either.
             const auto* failure = dynamic_cast<const fs::filesystem_error*>(&error);
             return failure && failure->code() == std::errc::no_such_file_or_directory;
         },
         false},
        {"swap: an app appeared",
         {},
         [](InstallTransactionTest& test) { return test.install(false); },
         [](const std::exception& error) {
             // The reverse mismatch: the install is told the place is free while the old app is
             // there. Moving into place must refuse to overwrite it.
             const auto* failure = dynamic_cast<const fs::filesystem_error*>(&error);
             return failure && failure->code() == std::errc::file_exists;
         },
         true},
        {"origin directory",
         [](InstallTransactionTest& test) {
             fs::remove_all(test.originDirectory_);
             // A plain file takes the folder's name, so the origin directory cannot be created. By
             // then the new app may be in place, and the old one must be back afterwards.
             writeFile(test.originDirectory_, "a file in the way");
         },
         [](InstallTransactionTest& test) { return test.install(true); },
         [](const std::exception& error) {
             // Any filesystem_error is accepted here, whatever its code.
             return dynamic_cast<const fs::filesystem_error*>(&error) != nullptr;
         },
         true},
        {"flush of the staged copy",
         failOn(
             FileManager::Operation::synchronize,
             [](const fs::path& item) { return item.filename().string().starts_with(".quillbox-stage-"); }),
         [](InstallTransactionTest& test) { return test.install(true); }, ioError, true},
        // The flush runs beside the checks; a check that fails still decides the error.
        {"team of the copy while its flush fails",
         failOn(
             FileManager::Operation::synchronize,
             [](const fs::path& item) { return item.filename().string().starts_with(".quillbox-stage-"); }),
         [](InstallTransactionTest& test) {
             // Two things go wrong in this run, the flush and the team, and the caller must get
             // the team error each time, regardless of which came first.
             return test.install(true, qb::test::makeSignedApp({"--variant", "wrong-team"}));
         },
         [](const std::exception& error) { return error.what() == L10n::text("error.staged_signing_team"); },
         true},
        {"flush of the swap",
         failOn(FileManager::Operation::synchronize,
                [](const fs::path& item) { return item.filename().string().starts_with("Applications-"); }),
         [](InstallTransactionTest& test) { return test.install(true); }, ioError, true},
        // The new record is in place by then: it must be rolled back too.
        {"flush of the origin folder",
         failOn(FileManager::Operation::synchronize,
                [](const fs::path& item) { return item.filename() == ".quillbox"; }),
         [](InstallTransactionTest& test) { return test.install(true); }, ioError, true},
        {"mode of the origin file", failOn(FileManager::Operation::setPermissions, any),
         [](InstallTransactionTest& test) { return test.install(true); }, ioError, true},
        {"mode of the origin file, fresh install",
         [&](InstallTransactionTest& test) {
             // The loop has installed the old app already, so it is removed to make this a fresh
             // install. The previous record stays and must still be there at the end.
             fs::remove_all(test.destination_);
             failOn(FileManager::Operation::setPermissions, any)(test);
         },
         [](InstallTransactionTest& test) { return test.install(false); }, ioError, false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // The framework calls SetUp once per test, so the loop calls it again to give each case a
        // new applications folder and no origin directory.
        SetUp();
        installOldAppAndOrigin();
        // The case is recognised by its name, so renaming it in the table means changing it here
        // too.
        const bool originWasDirectory = std::string(test.name) == "origin directory";
        // Runs after the old app and record are in place, because several cases damage or remove
        // them.
        if (test.arrange) test.arrange(*this);
        try {
            test.act(*this);
            // Reached only when no exception came. It records the failure and lets the state
            // checks and the remaining cases go on.
            ADD_FAILURE() << "the install must fail";
        } catch (const std::exception& error) {
            EXPECT_TRUE(test.expectedError(error)) << error.what();
        }
        // The next case prepares its state through FileManager as well, and a hook still set could
        // strike there instead of in the install.
        FileManager::setFaultHook(nullptr);
        if (test.oldAppRemains)
            EXPECT_EQ(versionAt(destination_), "1.0.0");
        else
            EXPECT_FALSE(platform::itemExists(destination_));
        // In this case the origin directory is a plain file, so it is that file's content which
        // must have survived.
        if (originWasDirectory)
            EXPECT_EQ(readFile(originDirectory_), "a file in the way");
        else
            EXPECT_EQ(readFile(originFile_), kPreviousOrigin);
        EXPECT_TRUE(leftoversIn(applications_).empty());
    }
}

// Only an unreadable regular file is moved aside; a folder in the origin
// file's place fails the install and stays as it was, contents and all.
TEST_F(InstallTransactionTest, AFolderAtTheOriginPathFailsTheInstall)
{
    installOldAppAndOrigin();
    fs::remove(originFile_);
    // The folder takes the exact name of the record file, and the file put into it shows later
    // whether its content was touched.
    fs::create_directories(originFile_);
    writeFile(originFile_ / "kept", kPreviousOrigin);
    try {
        install(true);
        ADD_FAILURE() << "the install must fail";
    } catch (const fs::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::errc::is_a_directory) << error.what();
    }
    EXPECT_EQ(versionAt(destination_), "1.0.0");
    EXPECT_EQ(readFile(originFile_ / "kept"), kPreviousOrigin);
    // One entry means that only the folder itself is there, with no temporary record and nothing
    // moved aside.
    EXPECT_EQ(std::distance(fs::directory_iterator(originDirectory_), fs::directory_iterator()), 1);
    EXPECT_TRUE(leftoversIn(applications_).empty());
}

TEST_F(InstallTransactionTest, WithoutAPreviousOriginARolledBackOriginIsRemoved)
{
    FileManager::setFaultHook([](FileManager::Operation operation, const fs::path& item) {
        // The fault comes when the mode of the new record is set, after the app has been moved
        // into place. With no earlier app or record to restore, rolling back means removing both.
        if (operation == FileManager::Operation::setPermissions) injectedFailure(item);
    });
    EXPECT_THROW(install(false), fs::filesystem_error);
    EXPECT_FALSE(platform::itemExists(originFile_));
    EXPECT_FALSE(platform::itemExists(destination_));
    EXPECT_TRUE(leftoversIn(applications_).empty());
}

TEST_F(InstallTransactionTest, AFailedBackupRemovalStillCompletes)
{
    installOldAppAndOrigin();
    FileManager::setFaultHook([&](FileManager::Operation operation, const fs::path& item) {
        // The name prefix limits the fault to the backup; other removals go through.
        if (operation == FileManager::Operation::remove &&
            item.filename().string().starts_with(".quillbox-backup-"))
            injectedFailure(item);
    });
    LogCapture log;
    EXPECT_EQ(install(true), destination_);
    EXPECT_EQ(versionAt(destination_), "1.2.3");
    const std::vector<std::string> messages = log.messages();
    // Needed before the index below: with fewer than two messages, size() - 2 would wrap around to
    // a huge number.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_TRUE(messages[messages.size() - 2].starts_with(
        "Installation completed, but the previous app backup could not be removed: " +
        applications_.string() + "/.quillbox-backup-"))
        << messages[messages.size() - 2];
    EXPECT_EQ(messages.back(), "Installation transaction completed");
    const std::vector<std::string> left = leftoversIn(applications_);
    // Exactly one entry stays, and it must be the whole old app, since the log line has told the
    // user where to find it.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(versionAt(applications_ / left[0]), "1.0.0");
}

TEST_F(InstallTransactionTest, AFailedRestoreIsLoggedAndTheFirstErrorThrown)
{
    installOldAppAndOrigin();
    FileManager::setFaultHook([&](FileManager::Operation operation, const fs::path& item) {
        // This first fault ends the forward path and starts the rollback.
        if (operation == FileManager::Operation::setPermissions) injectedFailure(item);
        // The version tells the two directions apart. Before the swap the destination holds 1.0.0
        // and this stays quiet; once it holds 1.2.3, a replace means the old app is being put
        // back, and that is refused with a different code.
        if (operation == FileManager::Operation::replace && platform::itemExists(destination_) &&
            versionAt(destination_) == "1.2.3")
            throw fs::filesystem_error("restore refused", item,
                                       std::make_error_code(std::errc::device_or_resource_busy));
    });
    LogCapture log;
    try {
        install(true);
        ADD_FAILURE() << "the install must fail";
    } catch (const fs::filesystem_error& error) {
        // The caller gets the error that started the rollback; the refused restore, with its own
        // code, appears only in the log.
        EXPECT_EQ(error.code(), std::errc::io_error);
    }
    const std::vector<std::string> messages = log.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& line) {
        return line.starts_with("Could not restore the previous app from " + applications_.string() +
                                "/.quillbox-backup-");
    }));
    // The backup stays beside the new app; the origin file has its old bytes.
    const std::vector<std::string> left = leftoversIn(applications_);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(versionAt(applications_ / left[0]), "1.0.0");
    EXPECT_EQ(versionAt(destination_), "1.2.3");
    // The record is restored even though the app could not be, so one failed step of the rollback
    // does not stop the others.
    EXPECT_EQ(readFile(originFile_), kPreviousOrigin);
}

// Runs as nobody: an app folder and home of its own, a root-owned file or
// directory where the test needs one, and a copy of the installer bundle
// (whose stand-in tools it runs) that nobody can reach.
class UnprivilegedInstallTest : public InstallTransactionTest {
protected:
    void SetUp() override
    {
        // The base has to run first, as it makes the shared apps, the entry and the release. The
        // paths it set are then replaced, so its install helpers work on the new ones.
        InstallTransactionTest::SetUp();
        platform::Bundle::setMainBundlePathForTesting(
            area_.reachableCopy(fs::path(QB_BUILD_DIR) / "Quillbox Installer.app"));
        home_ = area_.writable() / "home";
        applications_ = area_.writable() / "Applications";
        destination_ = applications_ / "Quillbox.app";
        originDirectory_ = home_ / ".quillbox";
        originFile_ = originDirectory_ / "installer-origin-mac.json";
        sharedApp_ = area_.path() / "Quillbox.app";
        // The child installs from this copy in the area and not from the shared app under the test
        // HOME.
        FileManager::copyItem(newApp(), sharedApp_);
        fs::create_directories(applications_);
        FileManager::copyItem(oldApp(), destination_);
        // This also creates home_, its parent, which is why the change of owner comes after it.
        fs::create_directories(originDirectory_);
        for (const fs::path& item : {home_, applications_, originDirectory_})
            ::chown(item.c_str(), kNobody, kNogroup);
        // Replacing the app means renaming and removing it, contents included, so the whole tree
        // has to belong to the user who installs.
        chownTree(destination_);
    }

    static void chownTree(const fs::path& root)
    {
        ::lchown(root.c_str(), kNobody, kNogroup);
        // The iterator does not yield the root, hence the separate call before the loop. lchown
        // changes a link itself and not what it points to.
        for (const auto& entry : fs::recursive_directory_iterator(root))
            ::lchown(entry.path().c_str(), kNobody, kNogroup);
    }

    // The install as nobody with HOME at home_; "" when it failed as `expected` says.
    std::string installUnprivileged(bool injectModeFailure,
                                    const std::function<bool(const std::exception&)>& expected)
    {
        // HOME, the error stream and the hook are changed inside the child only, so the parent
        // needs no clean-up.
        const auto report = qb::test::runAsUnprivilegedUser([&]() -> std::string {
            ::setenv("HOME", home_.c_str(), 1);
            // The process's log lies in root's test home; its complaints would only be noise.
            const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            ::dup2(devNull, STDERR_FILENO);
            if (injectModeFailure)
                FileManager::setFaultHook([](FileManager::Operation operation, const fs::path& item) {
                    if (operation == FileManager::Operation::setPermissions) injectedFailure(item);
                });
            try {
                InstallerEngine::install(sharedApp_, destination_, release_, entry_, std::nullopt, true);
                // An empty expected means the install should succeed. In both modes an empty
                // result stands for the expected outcome, and any other text says what happened
                // instead.
                return expected ? "the install succeeded" : "";
            } catch (const std::exception& error) {
                // expected is tested before it is called, because calling an empty std::function
                // would throw from inside this handler.
                return expected && expected(error) ? "" : std::string("unexpected error: ") + error.what();
            }
        });
        // A child that ended early gives a text too, so it can never compare equal to the empty
        // result.
        return report.completed ? report.text : "the child did not finish: " + report.text;
    }

    qb::test::UnprivilegedArea area_;
    fs::path home_;
    fs::path sharedApp_;
};

TEST_F(UnprivilegedInstallTest, AnUnwritableOriginDirectoryRestoresTheOldApp)
{
    // Written while the folder is still open to this process; afterwards the folder goes to root
    // with mode 0755, where the other user can look up names but create none. Writing the new
    // record then fails after the swap.
    writeFile(originFile_, kPreviousOrigin);
    ::chown(originDirectory_.c_str(), 0, 0);
    ::chmod(originDirectory_.c_str(), 0755);
    EXPECT_EQ(installUnprivileged(false,
                                  [](const std::exception& error) {
                                      const auto* failure = dynamic_cast<const fs::filesystem_error*>(&error);
                                      // The code must be the real denial, as no fault is injected
                                      // in this run.
                                      return failure && failure->code() == std::errc::permission_denied;
                                  }),
              "");
    EXPECT_EQ(versionAt(destination_), "1.0.0");
    EXPECT_EQ(readFile(originFile_), kPreviousOrigin);
    EXPECT_TRUE(leftoversIn(applications_).empty());
}

// A previous origin file that exists but cannot be read is put back, not lost.
TEST_F(UnprivilegedInstallTest, AnUnreadableOriginIsKeptAsideAndPutBack)
{
    // The file belongs to root but its folder to the other user. Renaming needs write access to
    // the folder only, so the install can move aside a file it cannot read.
    writeFile(originFile_, kPreviousOrigin);
    ::chmod(originFile_.c_str(), 0600);  // root's own: nobody cannot read it
    // The injected mode failure forces a rollback after the unreadable file has been moved away.
    EXPECT_EQ(installUnprivileged(true,
                                  [](const std::exception& error) {
                                      const auto* failure = dynamic_cast<const fs::filesystem_error*>(&error);
                                      return failure && failure->code() == std::errc::io_error;
                                  }),
              "");
    EXPECT_EQ(versionAt(destination_), "1.0.0");
    EXPECT_EQ(readFile(originFile_), kPreviousOrigin);
    // A single entry shows that the file went back to its own name and that no second copy was
    // left.
    EXPECT_EQ(std::distance(fs::directory_iterator(originDirectory_), fs::directory_iterator()), 1);

    // A successful install replaces it and leaves nothing aside.
    EXPECT_EQ(installUnprivileged(false, nullptr), "");
    EXPECT_EQ(versionAt(destination_), "1.2.3");
    EXPECT_TRUE(readFile(originFile_).starts_with(R"({"schemaVersion":1,"region":"global","bundleId")"));
    // After success the moved-aside file is gone as well, leaving only the new record.
    EXPECT_EQ(std::distance(fs::directory_iterator(originDirectory_), fs::directory_iterator()), 1);
}

}  // namespace
