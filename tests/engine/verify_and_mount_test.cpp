/*
 * Runs verifyAndMount and cleanup on images from the fixture builder, using the tools of the built
 * installer bundle. A test builds a payload, derives the release from its digest, and may then
 * spoil one side: the image, the release, the entry or the cancellation handle. Results are read
 * from the error text, from the captured log, which shows the tools that ran and their order, and
 * from the mount points left in the temporary directory. A successful call leaves the image
 * mounted for the caller to pass to cleanup; after a failure or a cancellation nothing may stay
 * mounted.
 */
#include "engine/verify_and_mount.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "engine/verification_cancellation.h"
#include "engine_fixture.h"
#include "foundation/install_failure.h"
#include "foundation/l10n.h"
#include "platform/cancellation_error.h"
#include "platform/file_attributes.h"
#include "platform/file_contents.h"
#include "platform/system_tools.h"
#include "platform/temporary_directory.h"
#include "signed_payloads.h"
#include "support/unprivileged_child.h"
#include "support/scratch_folder.h"

namespace fs = std::filesystem;
using qb::test::LogCapture;

namespace {

bool hasMessageStartingWith(const std::vector<std::string>& messages, const std::string& prefix)
{
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& message) { return message.starts_with(prefix); });
}

class VerifyAndMountTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Has to come before any engine call or L10n lookup, since both the tools and the expected
        // texts come from this bundle.
        qb::test::useBuiltInstallerBundle();
        entry_ = qb::test::standardEntry();
    }

    // The failure text of verifyAndMount, or "" when it succeeded (and was cleaned up).
    std::string failureOf(const qb::test::SignedPayload& payload, const Entry& entry)
    {
        // A fresh handle for each call, so no cancelled state carries over from one table row to
        // the next.
        VerificationCancellation cancellation;
        try {
            const PreparedPayload prepared = InstallerEngine::verifyAndMount(
                payload.image, qb::test::releaseFor(payload.digest), entry, false, cancellation);
            // Only a successful call returns something to clean up. When verifyAndMount throws
            // there is no PreparedPayload, so it has to detach by itself, which the callers check
            // with mountPointsLeft.
            InstallerEngine::cleanup(prepared);
            return "";
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    Entry entry_;
};

TEST_F(VerifyAndMountTest, AGoodPayloadIsMountedVerifiedAndDetached)
{
    const auto payload = qb::test::makeSignedPayload();
    VerificationCancellation cancellation;
    LogCapture log;
    const PreparedPayload prepared = InstallerEngine::verifyAndMount(
        payload.image, qb::test::releaseFor(payload.digest), entry_, false, cancellation);

    EXPECT_EQ(prepared.mountPoint.parent_path(), platform::temporaryDirectory());
    // The name ends in an upper-case UUID that differs from run to run, so the log lines expected
    // below are built from the returned paths.
    EXPECT_TRUE(std::regex_match(
        prepared.mountPoint.filename().string(),
        std::regex("quillbox-dmg-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    EXPECT_EQ(prepared.appURL, prepared.mountPoint / "Quillbox.app");
    EXPECT_TRUE(fs::is_regular_file(prepared.appURL / "Contents/Info.plist"));

    const std::string app = prepared.appURL.string();
    // The list is compared whole, so an added, missing or swapped step fails the test. The hash is
    // checked before the image is attached, and the app's signature is verified before its team is
    // read from the codesign display. The build information is confirmed last, once spctl has
    // accepted the app. Tools appear under their system paths although they run from the bundle's
    // Helpers.
    const std::vector<std::string> expected = {
        "Payload size and SHA-512 verified",
        "Disk image integrity verified; assessing the contained app after mounting",
        "Running command: /usr/bin/hdiutil attach -readonly -nobrowse -noautoopen -mountpoint " +
            prepared.mountPoint.string() + " " + payload.image.string(),
        "Command completed: /usr/bin/hdiutil",
        "Running command: /usr/bin/lipo " + app + "/Contents/MacOS/Quillbox -verify_arch x86_64",
        "Command completed: /usr/bin/lipo",
        "App identity, version, and architecture verified",
        "Running command: /usr/bin/codesign --verify --deep --strict " + app,
        "Command completed: /usr/bin/codesign",
        "Running command: /usr/bin/codesign -dv --verbose=4 " + app,
        "Command completed: /usr/bin/codesign",
        "App signature and Team ID verified",
        "Running command: /usr/sbin/spctl --assess --type execute " + app,
        "Command completed: /usr/sbin/spctl",
        "App distribution identity and build verified",
    };
    EXPECT_EQ(log.messages(), expected);

    LogCapture cleanupLog;
    InstallerEngine::cleanup(prepared);
    // Detaching is not enough: the folder made for the mount has to go too.
    EXPECT_FALSE(platform::itemExists(prepared.mountPoint));
    EXPECT_EQ(cleanupLog.messages(), (std::vector<std::string>{"Running command: /usr/bin/hdiutil detach " +
                                                                   prepared.mountPoint.string(),
                                                               "Command completed: /usr/bin/hdiutil"}));

    // A second clean-up finds nothing attached: logged, and still no failure.
    fs::create_directory(prepared.mountPoint);
    // The folder was made again with no image attached to it, so the detach must fail. Clean-up
    // has to log that, not throw, and still remove the folder.
    LogCapture secondLog;
    InstallerEngine::cleanup(prepared);
    EXPECT_FALSE(platform::itemExists(prepared.mountPoint));
    EXPECT_TRUE(hasMessageStartingWith(secondLog.messages(), "DMG detach failed: "));
}

TEST_F(VerifyAndMountTest, IntegrityIsCheckedUnlessAlreadyVerified)
{
    const auto payload = qb::test::makeSignedPayload();
    Release release = qb::test::releaseFor(payload.digest);
    // Guarantees a different first character, whatever it was: 'A' becomes 'B' and anything else
    // becomes 'A'. The size stays right, so only the hash can be at fault.
    release.sha512[0] = release.sha512[0] == 'A' ? 'B' : 'A';
    VerificationCancellation cancellation;

    LogCapture log;
    try {
        InstallerEngine::verifyAndMount(payload.image, release, entry_, false, cancellation);
        ADD_FAILURE() << "a wrong digest must fail";
    } catch (const InstallFailure& failure) {
        EXPECT_EQ(failure.telemetryStage(), TelemetryStage::payloadVerifyHash);
        EXPECT_EQ(failure.errorDescription(), L10n::text("error.download_verification"));
    }
    // Not even the first success line was logged and no tool was started, so the mismatch was
    // found before the attach.
    EXPECT_TRUE(log.messages().empty());
    EXPECT_TRUE(qb::test::mountPointsLeft().empty());

    // Already verified: the image is not read again.
    const PreparedPayload prepared =
        InstallerEngine::verifyAndMount(payload.image, release, entry_, true, cancellation);
    // The release still holds the wrong hash, so getting this far shows that passing true skips
    // the comparison.
    InstallerEngine::cleanup(prepared);
}

TEST_F(VerifyAndMountTest, EachBadPayloadFailsWithItsTextAndLeavesNothingMounted)
{
    struct Case {
        std::vector<std::string> options;
        std::string expected;  // a localization key, or "command" for a failed tool
        // Read only in rows that expect "command", where it must not be null because it is
        // appended to a string.
        const char* failedTool;
    };
    // The expected result also tells which step caught the fault. The symlink variants "escape"
    // and "abs-symlink" already fail in hdiutil, while "app-symlink" attaches and fails the
    // identity check. Version 1.2.4 in --version stops at the app identity, but in
    // --product-version alone it gets past that and stops at the distribution identity. Build
    // information that lacks a field or has a number for buildVersion is "distribution_info"; a
    // well-formed value that differs, such as 1204 for 1203, is "distribution_identity".
    const Case cases[] = {
        {{"--variant", "tampered"}, "command", "/usr/bin/codesign"},
        {{"--variant", "missing"}, "command", "/usr/bin/codesign"},
        {{"--variant", "extra"}, "command", "/usr/bin/codesign"},
        {{"--variant", "unsigned"}, "command", "/usr/bin/codesign"},
        {{"--variant", "untrusted"}, "command", "/usr/bin/codesign"},
        {{"--variant", "nested-unsigned"}, "command", "/usr/bin/codesign"},
        {{"--variant", "wrong-team"}, "error.signing_team", nullptr},
        {{"--variant", "wrong-arch-elf"}, "command", "/usr/bin/lipo"},
        {{"--variant", "wrong-arch-macho"}, "command", "/usr/bin/lipo"},
        {{"--variant", "escape"}, "command", "/usr/bin/hdiutil"},
        {{"--variant", "abs-symlink"}, "command", "/usr/bin/hdiutil"},
        {{"--variant", "app-symlink"}, "error.app_identity", nullptr},
        {{"--app-name", "Other.app"}, "error.app_identity", nullptr},
        {{"--bundle-id", "ai.quillbox.other"}, "error.app_identity", nullptr},
        {{"--version", "1.2.4", "--product-version", "1.2.3"}, "error.app_identity", nullptr},
        {{"--plist-remove", "CFBundleShortVersionString"}, "error.app_identity", nullptr},
        {{"--plist-integer", "CFBundleShortVersionString=123"}, "error.app_identity", nullptr},
        {{"--no-executable"}, "error.no_executable", nullptr},
        {{"--no-build-info"}, "error.distribution_info", nullptr},
        {{"--build-info-json", "not json"}, "error.distribution_info", nullptr},
        {{"--build-info-json", R"({"productVersion":"1.2.3","buildVersion":"1203","region":"global"})"},
         "error.distribution_info",
         nullptr},
        {{"--build-info-json",
          R"({"productVersion":"1.2.3","buildVersion":1203,"region":"global","distributionKind":"personal"})"},
         "error.distribution_info",
         nullptr},
        {{"--region", "cn"}, "error.distribution_identity", nullptr},
        {{"--kind", "channel"}, "error.distribution_identity", nullptr},
        {{"--product-version", "1.2.4"}, "error.distribution_identity", nullptr},
        {{"--build-info-build-version", "1204"}, "error.distribution_identity", nullptr},
        {{"--oem-id", "enterprise"}, "error.distribution_identity", nullptr},
        {{"--oem-id", "acme"}, "error.distribution_identity", nullptr},
    };
    for (const Case& test : cases) {
        std::string name;
        for (const std::string& option : test.options) name += option + " ";
        SCOPED_TRACE(name);
        const auto payload = qb::test::makeSignedPayload(test.options);
        LogCapture log;
        // The entry stays the standard one in every row, so the fault comes from the payload's
        // options alone.
        const std::string failure = failureOf(payload, entry_);
        if (test.expected == "command") {
            EXPECT_TRUE(qb::test::isCommandFailure(failure)) << failure;
            const std::vector<std::string> messages = log.messages();
            // The failure text is the same for all tools, so the log has to name the one that
            // failed. The newline after the path makes it match in full, and "(exit " leaves out a
            // tool ended by a signal.
            EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                                    [&](const std::string& line) {
                                        return line.starts_with("Command failed (exit ") &&
                                               line.find(std::string("): ") + test.failedTool + "\n") !=
                                                   std::string::npos;
                                    }))
                << "the failed tool is " << test.failedTool;
        } else {
            EXPECT_EQ(failure, L10n::text(test.expected));
        }
        // Holds for the rows where hdiutil itself fails too: a detach is tried even when the
        // attach did not succeed.
        EXPECT_TRUE(hasMessageStartingWith(log.messages(), "Running command: /usr/bin/hdiutil detach "));
        EXPECT_TRUE(qb::test::mountPointsLeft().empty());
    }
}

TEST_F(VerifyAndMountTest, OemIdentityFollowsTheEdition)
{
    struct Case {
        const char* kind;
        std::vector<std::string> oemOption;
        bool passes;
    };
    // An absent and an empty id count as the same. Personal and channel pass without one, while
    // enterprise needs exactly "enterprise", so for that edition absent, empty and "acme" all
    // fail.
    const Case cases[] = {
        {"personal", {}, true},
        {"personal", {"--oem-id", ""}, true},
        {"channel", {}, true},
        {"enterprise", {"--oem-id", "enterprise"}, true},
        {"enterprise", {}, false},
        {"enterprise", {"--oem-id", ""}, false},
        {"enterprise", {"--oem-id", "acme"}, false},
    };
    for (const Case& test : cases) {
        // The option is either empty or a flag with its value, so index 1 is the id.
        SCOPED_TRACE(std::string(test.kind) + (test.oemOption.empty() ? "" : " oemId=" + test.oemOption[1]));
        std::vector<std::string> options = {"--kind", test.kind};
        options.insert(options.end(), test.oemOption.begin(), test.oemOption.end());
        Entry entry = entry_;
        // Must follow the payload's kind. A mismatch of kinds gives the same error text as a wrong
        // OEM id, so the failing rows would pass for the wrong reason.
        entry.kind = test.kind;
        EXPECT_EQ(failureOf(qb::test::makeSignedPayload(options), entry),
                  test.passes ? "" : L10n::text("error.distribution_identity"));
    }
    EXPECT_TRUE(qb::test::mountPointsLeft().empty());
}

TEST_F(VerifyAndMountTest, ACancelledHandleStopsBeforeAnything)
{
    const auto payload = qb::test::makeSignedPayload();
    VerificationCancellation cancellation;
    cancellation.cancel();
    LogCapture log;
    // With the hash check skipped by true, the attach would be the next step. The empty log shows
    // that the handle is looked at before it.
    EXPECT_THROW(InstallerEngine::verifyAndMount(payload.image, qb::test::releaseFor(payload.digest), entry_,
                                                 true, cancellation),
                 platform::CancellationError);
    EXPECT_TRUE(log.messages().empty());
    EXPECT_TRUE(qb::test::mountPointsLeft().empty());
}

// An image that is a FIFO nobody writes to keeps the attach waiting until
// it is stopped, so the cancellation surely arrives while it runs.
TEST_F(VerifyAndMountTest, CancellationDuringTheAttachStopsItAndStillDetaches)
{
    const qb::test::ScratchFolder scratch;  // takes the FIFO with it
    const fs::path image = scratch / "waiting.dmg";
    ASSERT_EQ(::mkfifo(image.c_str(), 0600), 0);
    // The delay before a stop turns into a kill, kept short in case the waiting tool does not end
    // on the first signal.
    VerificationCancellation cancellation(std::chrono::milliseconds(200));
    LogCapture log;
    std::thread canceller([&] {
        const std::string attaching = "Running command: /usr/bin/hdiutil attach ";
        // The log is the only sign from inside the call that the attach is due, so this thread
        // polls it.
        while (!hasMessageStartingWith(log.messages(), attaching))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The line is logged before the tool is launched; the pause gives the process time to
        // start and block on the FIFO.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancellation.cancel();
    });
    // The empty digest is never compared, because true skips the hash check. Reading the FIFO for
    // a hash would block before any attach.
    EXPECT_THROW(InstallerEngine::verifyAndMount(image, qb::test::releaseFor({}), entry_, true, cancellation),
                 platform::CancellationError);
    // The thread uses the log and the handle by reference, so it has to end before they go out of
    // scope.
    canceller.join();

    const std::vector<std::string> messages = log.messages();
    // The prefix fits attach and detach alike. The attach was stopped and the detach has no
    // mounted image to release, so neither may report completion.
    EXPECT_FALSE(hasMessageStartingWith(messages, "Command completed: /usr/bin/hdiutil"));
    EXPECT_TRUE(hasMessageStartingWith(messages, "Running command: /usr/bin/hdiutil detach "));
    EXPECT_TRUE(qb::test::mountPointsLeft().empty());
}

}  // namespace

namespace {

TEST_F(VerifyAndMountTest, AnImageAKilledProcessLeftMountedGoesAtTheNextAttach)
{
    // A temporary directory of its own, which the child process makes first.
    struct TmpdirRestored {
        // TMPDIR must be set when the test starts, as a string cannot be built from null. The
        // destructor puts it back even when the ASSERT below returns early.
        std::string saved = std::getenv("TMPDIR");
        ~TmpdirRestored() { setenv("TMPDIR", saved.c_str(), 1); }
    } restored;
    const fs::path base = qb::test::freshDirectory("tmpdir");
    // Set before the child starts, so that both processes use the same temporary directory and the
    // second attach meets what the first one left.
    setenv("TMPDIR", base.c_str(), 1);
    const auto payload = qb::test::makeSignedPayload();
    const Release release = qb::test::releaseFor(payload.digest);
    const fs::path note = base / "mounted-at";

    const qb::test::ChildReport killed = qb::test::runInChild([&] {
        VerificationCancellation cancellation;
        const PreparedPayload prepared =
            InstallerEngine::verifyAndMount(payload.image, release, entry_, true, cancellation);
        // The killed child cannot return a value, so the path travels through this file. The
        // temporary stream is closed at the end of the statement, so the text is written out
        // before the signal.
        std::ofstream(note) << prepared.mountPoint.string();
        raise(SIGKILL);  // as a crash would, before any clean-up
        // Not reached; it gives the lambda its string return type.
        return std::string();
    });
    EXPECT_FALSE(killed.completed);
    const fs::path leftMounted = platform::readFileContents(note);
    // The image must still be mounted after its process died, otherwise there would be nothing for
    // the next attach to clear and the test would prove nothing.
    ASSERT_TRUE(fs::is_regular_file(leftMounted / "Quillbox.app/Contents/Info.plist"));

    VerificationCancellation cancellation;
    const PreparedPayload prepared =
        InstallerEngine::verifyAndMount(payload.image, release, entry_, true, cancellation);
    EXPECT_FALSE(fs::exists(fs::symlink_status(leftMounted.parent_path())));
    // Exactly one mount point may remain, the new one, so the killed process's mount is gone and
    // the clearing did not touch the mount just made.
    EXPECT_EQ(qb::test::mountPointsLeft(), std::vector<fs::path>{prepared.mountPoint});
    InstallerEngine::cleanup(prepared);
}

}  // namespace
