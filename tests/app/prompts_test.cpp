// The prompts of an attempt and the termination ladder, driven as the user
// and the system do: key presses on the sheets, a real quit signal, a real
// close request from the window system.
#include <gmock/gmock.h>
#include <signal.h>

#include <QLabel>
#include <QPushButton>
#include <fstream>

#include "app/installer_window.h"
#include "app/window_fixture.h"

namespace qb::test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

long countOf(const std::vector<std::string>& log, const std::string& line)
{
    return std::count(log.begin(), log.end(), line);
}

class PromptsTest : public InstallerWindowTest {
protected:
    void SetUp() override
    {
        InstallerWindowTest::SetUp();
        publishManifestOnly();
    }
    void installOldApp()
    {
        if (!std::filesystem::exists(recordedApp())) makeQuillbox(recordedApp(), {"--version", "1.0.0"});
    }
};

TEST_F(PromptsTest, DecliningTheReplacementSendsOneCancellationResultAndQuits)
{
    installOldApp();
    auto& d = launch();
    ASSERT_TRUE(waitForAlert("prompt.replace_title"));
    EXPECT_EQ(shownAlert()->informativeText(), text("prompt.replace_existing"));
    EXPECT_FALSE(d.window->contentView()->isEnabled());
    answer(Qt::Key_Escape);
    ASSERT_TRUE(waitForIdle());

    EXPECT_EQ(exits, 1);
    EXPECT_TRUE(d.window->contentView()->isEnabled());
    const auto results = resultEvents();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].dump().find("\"result\":\"cancelled\""), std::string::npos);
    EXPECT_NE(results[0].dump().find("\"stage\":\"install_state_check\""), std::string::npos);
    const auto log = logMessages();
    EXPECT_THAT(log, Contains("Installation canceled at replacement confirmation; exiting installer"));
    EXPECT_THAT(log, Not(Contains("Installation canceled and temporary resources cleaned up")));
    EXPECT_FALSE(d.activeAlert);
}

// A quit event or a window close request while the sheet is open cancels at
// once; the ended sheet is forgotten with it, so the quit that follows the
// attempt is granted on its first try.
TEST_F(PromptsTest, TerminationWhileTheReplacementIsOpenCancelsAndQuitsOnce)
{
    for (const bool byCloseRequest : {false, true}) {
        SCOPED_TRACE(byCloseRequest ? "close request" : "quit event");
        installOldApp();
        exits = 0;
        auto& d = launch();
        ASSERT_TRUE(waitForAlert("prompt.replace_title"));
        if (byCloseRequest)
            requestWindowClose();
        else
            ::raise(SIGTERM);
        ASSERT_TRUE(waitForIdle());
        spinBriefly();

        EXPECT_EQ(exits, 1);
        EXPECT_TRUE(d.window->isVisible());  // refused; the installer quits instead
        const auto log = logMessages();
        EXPECT_EQ(countOf(log, "Termination requested while an installer prompt was open"), 1);
        EXPECT_EQ(countOf(log, "System Quit event received"), byCloseRequest ? 0 : 1);
        EXPECT_THAT(log, Contains("Installation canceled at replacement confirmation; exiting installer"));
        EXPECT_EQ(countOf(log, "Installer session ended"), 1);
        EXPECT_EQ(resultEvents().size(), 1u);
        delegate.reset();
        server->clearRequests();
    }
}

class SlowManifestTest : public InstallerWindowTest {
protected:
    void SetUp() override
    {
        InstallerWindowTest::SetUp();
        publishManifestBody(404, "missing", std::chrono::seconds(2));
    }
};

TEST_F(SlowManifestTest, ConfirmingTheCancellationShowsTheCancelledScreenAndQuits)
{
    auto& d = launch();
    ASSERT_TRUE(spinUntil([&] { return d.installationTask.isValid() && d.activeTelemetry; }));
    ::raise(SIGINT);
    ASSERT_TRUE(waitForAlert("prompt.cancel_title"));
    EXPECT_EQ(shownAlert()->informativeText(), text("prompt.cancel_body"));
    EXPECT_EQ(shownAlert()->buttons(),
              (std::vector{text("action.cancel_install"), text("action.continue_install")}));
    answer(Qt::Key_Return);
    ASSERT_TRUE(waitForIdle());

    EXPECT_EQ(exits, 1);
    EXPECT_EQ(d.status->text().toStdString(), text("status.canceled"));
    EXPECT_EQ(d.button->text().toStdString(), text("action.close"));
    EXPECT_TRUE(d.button->isVisible());
    const auto log = logMessages();
    EXPECT_THAT(log, Contains("User requested installation cancellation during checking"));
    EXPECT_THAT(log, Contains("Installation canceled and temporary resources cleaned up"));
    EXPECT_EQ(countOf(log, "Status: " + text("status.canceling")), 1);
    const auto results = resultEvents();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].dump().find("\"result\":\"cancelled\""), std::string::npos);
    EXPECT_NE(results[0].dump().find("\"stage\":\"manifest_download\""), std::string::npos);
}

TEST_F(SlowManifestTest, ContinuingLetsTheAttemptGoOn)
{
    auto& d = launch();
    ASSERT_TRUE(spinUntil([&] { return d.installationTask.isValid() && d.activeTelemetry; }));
    ::raise(SIGTERM);
    ASSERT_TRUE(waitForAlert("prompt.cancel_title"));
    answer(Qt::Key_Escape);
    ASSERT_TRUE(waitForIdle());

    EXPECT_EQ(exits, 0);
    EXPECT_EQ(d.button->text().toStdString(), text("action.retry"));
    const auto log = logMessages();
    EXPECT_THAT(log, Not(Contains("Installation canceled and temporary resources cleaned up")));
    EXPECT_THAT(log, Contains(::testing::StartsWith("Installation attempt failed: ")));
    const auto results = resultEvents();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].dump().find("\"result\":\"failed\""), std::string::npos);
}

// Without telemetry the attempt ends before the ended confirmation's own task
// has run: its record must already be gone, or the quit after the attempt
// would count as a second request and overwrite the cancelled screen.
TEST_F(SlowManifestTest, ASecondQuitEventWhileTheConfirmationIsOpenCancelsAtOnce)
{
    std::filesystem::create_directories(home() / ".quillbox");
    std::ofstream(home() / ".quillbox/quillbox.json") << R"({"analytics":{"enabled":false}})";
    auto& d = launch();
    ASSERT_TRUE(spinUntil([&] { return d.installationTask.isValid() && !d.window->isHidden(); }));
    spinBriefly();
    ::raise(SIGTERM);
    ASSERT_TRUE(waitForAlert("prompt.cancel_title"));
    ::raise(SIGTERM);
    ASSERT_TRUE(waitForIdle());
    spinBriefly();

    EXPECT_EQ(exits, 1);
    const auto log = logMessages();
    EXPECT_EQ(countOf(log, "System Quit event received"), 2);
    EXPECT_EQ(countOf(log, "Termination requested while an installer prompt was open"), 1);
    EXPECT_EQ(d.status->text().toStdString(), text("status.canceled"));
}

TEST_F(PromptsTest, WhileInstallingAQuitRequestShowsTheNoticeOnceAndDoesNotQuit)
{
    publishManifestBody(404, "missing");
    auto& d = launch();
    ASSERT_TRUE(waitForIdle());
    d.setPhase(InstallationPhase::installing);
    EXPECT_FALSE(d.window->isCloseButtonEnabled());

    ::raise(SIGTERM);
    ASSERT_TRUE(waitForAlert("prompt.installing_title"));
    ::raise(SIGTERM);
    requestWindowClose();
    spinBriefly();
    EXPECT_EQ(exits, 0);
    EXPECT_TRUE(d.window->isVisible());
    EXPECT_EQ(countOf(logMessages(), "Termination blocked while an installation attempt is active"), 1);
    answer(Qt::Key_Return);
    EXPECT_TRUE(spinUntil([&] { return !d.installationNoticeTask.isValid() && !d.activeAlert; }));

    d.setPhase(InstallationPhase::idle);
    EXPECT_TRUE(d.window->isCloseButtonEnabled());
    requestWindowClose();
    EXPECT_EQ(exits, 1);
}

}  // namespace
}  // namespace qb::test
