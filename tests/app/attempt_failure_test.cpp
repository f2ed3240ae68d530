// Failed attempts end in the one handler: log lines, one failed result event
// with its stage, and the failure screen with Retry; Retry starts over with
// what the failed attempt kept.
#include <gmock/gmock.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <fstream>
#include <optional>

#include "app/installer_window.h"
#include "app/window_fixture.h"
#include "foundation/installer_log.h"
#include "platform/bundle.h"
#include "platform/temporary_directory.h"
#include "support/log_capture.h"

namespace qb::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

using AttemptFailureTest = InstallerWindowTest;

namespace fs = std::filesystem;
using ::testing::StartsWith;

std::vector<std::string> after(const std::vector<std::string>& log, const std::string& first)
{
    auto start = std::find(log.begin(), log.end(), first);
    return {start, log.end()};
}

// What the last capacity check in the log asked of the temporary volume.
std::optional<std::int64_t> capacityNeededInTemporary()
{
    const std::string prefix = "Disk capacity verified: temporaryRequired=";
    std::optional<std::int64_t> needed;
    for (const auto& message : logMessagesIn(InstallerLog::url()))
        if (message.starts_with(prefix)) needed = std::stoll(message.substr(prefix.size()));
    return needed;
}

TEST_F(AttemptFailureTest, ManifestFailuresAreLoggedReportedOnceWithTheirStageAndShownWithRetry)
{
    struct Case {
        int status;
        std::string body;
        std::string stage;
    };
    for (const Case& c :
         {Case{404, "missing", "manifest_download"}, Case{200, "{not json", "manifest_parse"}}) {
        SCOPED_TRACE(c.stage);
        server->clearRequests();
        publishManifestBody(c.status, c.body);
        auto& d = delegate ? *delegate : launch();
        if (d.phase == InstallationPhase::idle && d.instanceLock) d.beginInstall();
        ASSERT_TRUE(waitForIdle());

        const auto results = resultEvents();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_NE(results[0].dump().find("\"result\":\"failed\""), std::string::npos);
        EXPECT_NE(results[0].dump().find("\"stage\":\"" + c.stage + "\""), std::string::npos);

        const auto log = after(logMessages(), "Status: " + text("status.checking"));
        ASSERT_GE(log.size(), 3u);
        EXPECT_EQ(log[1], "Installation attempt started");
        EXPECT_TRUE(log.back().starts_with("Installation attempt failed: ")) << log.back();
        EXPECT_EQ(d.phase, InstallationPhase::idle);
        EXPECT_EQ(d.window->contentHeight(), 190);
        EXPECT_TRUE(d.button->isVisible());
        EXPECT_EQ(d.button->text().toStdString(), text("action.retry"));
        EXPECT_EQ(d.metrics->text().toStdString(), text("error.retry_metrics"));
        EXPECT_EQ(exits, 0);
        EXPECT_FALSE(d.activeTelemetry);
    }
}

// With telemetry off, a configuration failure ends the attempt before its
// first suspension: the handle must still be gone afterwards, and a
// termination request must quit at once instead of waiting for it.
TEST_F(AttemptFailureTest, ConfigurationFailureWithoutTelemetryLeavesNoAttemptBehind)
{
    std::filesystem::remove(bundle / "Contents/Resources/entry.json");
    platform::Bundle::setMainBundlePathForTesting(bundle);
    std::filesystem::create_directories(home() / ".quillbox");
    std::ofstream(home() / ".quillbox/quillbox.json") << R"({"analytics":{"enabled":false}})";

    auto& d = launch();
    ASSERT_TRUE(waitForIdle());
    EXPECT_FALSE(d.installationTask.isValid());
    EXPECT_EQ(d.phase, InstallationPhase::idle);
    EXPECT_TRUE(d.button->isVisible());
    EXPECT_TRUE(telemetryEvents().empty());
    EXPECT_THAT(logMessages(), Contains(::testing::StartsWith("Installation attempt failed: ")));

    d.cancelActiveAttemptAndExit("test");
    EXPECT_TRUE(spinUntil([&] { return exits == 1; }));
}

// The install fails after the payload was verified and cached: the payload is
// detached, the cache kept, and Retry installs from it without a download and
// without counting one in the capacity check.
TEST_F(AttemptFailureTest, FailedInstallKeepsTheVerifiedPayloadForRetry)
{
    publishRelease();
    platform::FileManager::setFaultHook([](platform::FileManager::Operation operation, const fs::path& item) {
        if (operation == platform::FileManager::Operation::copy &&
            item.filename().string().starts_with(".quillbox-stage-"))
            throw fs::filesystem_error("injected", item, std::make_error_code(std::errc::io_error));
    });
    auto& d = launch();
    ASSERT_TRUE(waitForIdle());
    platform::FileManager::setFaultHook(nullptr);

    EXPECT_TRUE(d.button->isVisible());
    EXPECT_EQ(exits, 0);
    EXPECT_THAT(logMessages(), Contains(StartsWith("Installing Quillbox")));
    EXPECT_FALSE(fs::exists(recordedApp()));
    EXPECT_TRUE(fs::exists(cacheDirectory() / "payload.dmg"));
    EXPECT_TRUE(fs::exists(cacheDirectory() / "payload-verified.json"));
    for (const auto& entry : fs::directory_iterator(platform::temporaryDirectory()))
        EXPECT_FALSE(entry.path().filename().string().starts_with("quillbox-dmg-")) << "still mounted";
    auto results = resultEvents();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["properties"]["result"], "failed");
    EXPECT_EQ(results[0]["properties"]["stage"], "installer_execution");
    const auto download = capacityNeededInTemporary();
    ASSERT_TRUE(download);

    server->clearRequests();
    QTest::mouseClick(d.button, Qt::LeftButton);
    ASSERT_TRUE(waitForIdle());
    EXPECT_TRUE(spinUntil([&] { return exits == 1; }));
    EXPECT_EQ(platform::Bundle(recordedApp()).shortVersion(), "1.2.3");
    for (const auto& request : server->requests()) EXPECT_NE(request.path, "/releases/Quillbox-1.2.3.dmg");
    results = resultEvents();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0]["properties"]["result"], "success");
    EXPECT_EQ(results[0]["properties"]["payload_source"], "verified_cache");
    const auto reuse = capacityNeededInTemporary();
    ASSERT_TRUE(reuse);
    EXPECT_EQ(*download - *reuse, signedPayload().second.size);
}

}  // namespace
}  // namespace qb::test
