// Failed attempts end in the one handler: log lines, one failed result event
// with its stage, and the failure screen with Retry.
#include <gmock/gmock.h>

#include <QLabel>
#include <QPushButton>
#include <fstream>

#include "app/installer_window.h"
#include "app/window_fixture.h"
#include "platform/bundle.h"

namespace qb::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;

using AttemptFailureTest = InstallerWindowTest;

std::vector<std::string> after(const std::vector<std::string>& log, const std::string& first)
{
    auto start = std::find(log.begin(), log.end(), first);
    return {start, log.end()};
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

}  // namespace
}  // namespace qb::test
