// Cancellations and confirmations that meet a step the attempt cannot leave at
// once: a file operation of the attempt is held (the file manager's fault
// hook) while the user answers, then let go or failed. What the handler
// decides, and what stays in the cache, follow from where the attempt was.
#include <gmock/gmock.h>
#include <signal.h>

#include <QLabel>
#include <QPushButton>
#include <fstream>

#include "app/installer_window.h"
#include "app/window_fixture.h"
#include "engine/installer_engine.h"
#include "foundation/manifest.h"
#include "platform/bundle.h"
#include "support/temp_home.h"

namespace qb::test {
namespace {

namespace fs = std::filesystem;
using Operation = platform::FileManager::Operation;
using ::testing::Contains;
using ::testing::Not;
using ::testing::StartsWith;

bool startsWith(const fs::path& item, const char* prefix)
{
    return item.filename().string().starts_with(prefix);
}

// The move of a fresh download into the cache.
HeldFileOperation::Matches cachingTheDownload()
{
    return [](Operation operation, const fs::path& item) {
        return operation == Operation::move && item.filename() == "payload.dmg";
    };
}

class AttemptCancellationTest : public InstallerWindowTest {
protected:
    std::vector<std::string> statusLines()
    {
        std::vector<std::string> lines;
        for (const auto& message : logMessages())
            if (message.starts_with("Status: ")) lines.push_back(message.substr(8));
        return lines;
    }
    void expectOneResult(const std::string& result, const std::string& stage)
    {
        const auto results = resultEvents();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_NE(results[0].dump().find("\"result\":\"" + result + "\""), std::string::npos)
            << results[0].dump();
        EXPECT_NE(results[0].dump().find("\"stage\":\"" + stage + "\""), std::string::npos)
            << results[0].dump();
    }
    // The confirmation's answer to cancel has been applied to the attempt.
    bool waitForCanceling()
    {
        return spinUntil([&] { return delegate->phase == InstallationPhase::canceling; });
    }
};

// The attempt fails with the payload mounted; while the handler detaches it,
// the user confirms a cancellation. The attempt counts as cancelled.
TEST_F(AttemptCancellationTest, CancellationConfirmedWhileTheHandlerDetachesThePayloadCountsAsCancelled)
{
    publishRelease();
    makeQuillbox(recordedApp(), {"--version", "1.0.0"});
    HeldFileOperation detach([](Operation operation, const fs::path& item) {
        return operation == Operation::remove && startsWith(item, "quillbox-dmg-");
    });
    auto& d = launch();
    ASSERT_TRUE(waitForAlert("prompt.replace_title"));
    // Replaced meanwhile: the check before installing fails the attempt.
    removeTree(recordedApp());
    makeQuillbox(recordedApp(), {"--version", "1.0.5"});
    answer(Qt::Key_Return);

    ASSERT_TRUE(detach.waitUntilHeld());
    ::raise(SIGTERM);
    ASSERT_TRUE(waitForAlert("prompt.cancel_title"));
    EXPECT_EQ(shownAlert()->informativeText(), text("prompt.cancel_ready_body"));
    answer(Qt::Key_Return);  // cancel the installation
    ASSERT_TRUE(waitForCanceling());
    detach.release();
    ASSERT_TRUE(waitForIdle());

    EXPECT_EQ(exits, 1);
    EXPECT_EQ(d.status->text().toStdString(), text("status.canceled"));
    const auto log = logMessages();
    EXPECT_THAT(log, Contains("User requested installation cancellation during waitingForQuit"));
    EXPECT_THAT(log, Contains("Installation canceled and temporary resources cleaned up"));
    EXPECT_THAT(log, Not(Contains(StartsWith("Installation attempt failed: "))));
    expectOneResult("cancelled", "install_state_check");
    EXPECT_EQ(platform::Bundle(recordedApp()).shortVersion(), "1.0.5");
}

// Confirmed while the download moves into the cache: the move completes, the
// advance to verifying stops the attempt, and the unverified copy goes.
TEST_F(AttemptCancellationTest, CancellationConfirmedWhileTheDownloadIsCachedStopsAtTheNextPhase)
{
    publishRelease();
    HeldFileOperation caching(cachingTheDownload());
    launch();
    ASSERT_TRUE(caching.waitUntilHeld());
    ::raise(SIGTERM);
    ASSERT_TRUE(waitForAlert("prompt.cancel_title"));
    answer(Qt::Key_Return);
    ASSERT_TRUE(waitForCanceling());
    caching.release();
    ASSERT_TRUE(waitForIdle());

    EXPECT_EQ(exits, 1);
    EXPECT_EQ(statusLines(), (std::vector{text("status.checking"), text("status.downloading"),
                                          text("status.canceling"), text("status.canceled")}));
    const auto log = logMessages();
    EXPECT_THAT(log, Contains("Downloaded payload moved to the protected cache for verification"));
    EXPECT_THAT(log, Contains("Cached payload and verification state removed"));
    EXPECT_FALSE(fs::exists(cacheDirectory() / "payload.dmg"));
    expectOneResult("cancelled", "payload_lock");
}

// The attempt fails while the confirmation is still open: the end of the
// attempt closes it as "continue", and the failure screen stays.
TEST_F(AttemptCancellationTest, FailureWhileTheConfirmationIsOpenClosesItAndKeepsTheFailureScreen)
{
    publishRelease();
    HeldFileOperation caching(cachingTheDownload());
    auto& d = launch();
    ASSERT_TRUE(caching.waitUntilHeld());
    ::raise(SIGTERM);
    ASSERT_TRUE(waitForAlert("prompt.cancel_title"));
    caching.release(true);
    ASSERT_TRUE(waitForIdle());

    EXPECT_TRUE(spinUntil([&] { return !d.activeAlert && !d.cancellationPromptTask.isValid(); }));
    EXPECT_FALSE(d.cancellationDecisionPending);
    spinBriefly();
    EXPECT_EQ(exits, 0);
    EXPECT_EQ(d.phase, InstallationPhase::idle);
    EXPECT_TRUE(d.button->isVisible());
    EXPECT_EQ(d.button->text().toStdString(), text("action.retry"));
    const auto log = logMessages();
    EXPECT_THAT(log, Contains("Installation attempt ended while cancellation confirmation was pending"));
    EXPECT_THAT(log, Contains(StartsWith("Installation attempt failed: ")));
    EXPECT_THAT(log, Not(Contains(StartsWith("User requested installation cancellation"))));
    EXPECT_THAT(log, Not(Contains("Installation canceled and temporary resources cleaned up")));
    expectOneResult("failed", "payload_lock");
}

// A verified payload in the cache is reused; cancelling while it is mounted
// and verified keeps it, whether the step then ends by its cancellation or
// fails for a reason of its own.
TEST_F(AttemptCancellationTest, CancellationWhileAReusedPayloadIsMountedKeepsTheCache)
{
    publishRelease();
    {
        const auto& [image, digest] = signedPayload();
        const Entry entry = InstallerEngine::entry();
        const Manifest manifest = Manifest::fromJson(
            releaseManifest(server->url("/releases/Quillbox-1.2.3.dmg"), digest, quillboxBundleId(), kTeam)
                .dump());
        const Release release = InstallerEngine::selectedRelease(manifest, entry).first;
        const fs::path download = home() / "seed.dmg";
        fs::copy_file(image, download, fs::copy_options::overwrite_existing);
        InstallerEngine::cacheDownloadedArchive(download);
        InstallerEngine::markCachedArchiveVerified(release, entry);
    }
    const std::string state = [&] {
        std::ifstream in(cacheDirectory() / "payload-verified.json");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();

    for (const bool stepFails : {false, true}) {
        SCOPED_TRACE(stepFails ? "the step fails" : "the step ends by the cancellation");
        exits = 0;
        server->clearRequests();
        HeldFileOperation mounting([](Operation operation, const fs::path& item) {
            return operation == Operation::createDirectory && startsWith(item, "quillbox-dmg-");
        });
        auto& d = launch();
        ASSERT_TRUE(mounting.waitUntilHeld());
        EXPECT_EQ(d.phase, InstallationPhase::verifying);
        ::raise(SIGTERM);
        ASSERT_TRUE(waitForAlert("prompt.cancel_title"));
        answer(Qt::Key_Return);
        ASSERT_TRUE(waitForCanceling());
        mounting.release(stepFails);
        ASSERT_TRUE(waitForIdle());

        EXPECT_EQ(exits, 1);
        const auto log = logMessages();
        EXPECT_THAT(log, Contains("User requested installation cancellation during verifying"));
        EXPECT_THAT(log, Not(Contains("Cached payload and verification state removed")));
        EXPECT_TRUE(fs::exists(cacheDirectory() / "payload.dmg"));
        std::ifstream in(cacheDirectory() / "payload-verified.json");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), state);
        expectOneResult("cancelled", "payload_verify_signature");
        EXPECT_EQ(resultEvents()[0]["properties"]["payload_source"], "verified_cache");
        delegate.reset();
    }
}

}  // namespace
}  // namespace qb::test
