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
using ::testing::StartsWith;

long countOf(const std::vector<std::string>& log, const std::string& line)
{
    return std::count(log.begin(), log.end(), line);
}

// The log from the first `line` on.
std::vector<std::string> after(const std::vector<std::string>& log, const std::string& line)
{
    return {std::find(log.begin(), log.end(), line), log.end()};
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

// The manifest request is held until the test lets it go: the confirmation
// is answered while the attempt is surely still checking.
class SlowManifestTest : public InstallerWindowTest {
protected:
    static constexpr char kManifest[] = "/personal/latest-installer-mac-personal.json";

    void SetUp() override
    {
        InstallerWindowTest::SetUp();
        publishManifestBody(404, "missing");
        server->hold(kManifest);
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
    ASSERT_TRUE(spinUntil([&] { return !d.activeAlert && !d.cancellationPromptTask.isValid(); }));
    server->release(kManifest);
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

// The answer to a declined question reaches the attempt only after the
// cancellation result has been sent; until then the question is still the
// open prompt, and a quit event cancels through it instead of asking.
TEST_F(PromptsTest, QuitEventWhileADeclinedReplacementIsReportedCancelsThroughIt)
{
    installOldApp();
    auto& d = launch();
    ASSERT_TRUE(waitForAlert("prompt.replace_title"));
    server->hold("/events");
    answer(Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return resultEvents().size() == 1; }));  // sent, not yet answered
    ::raise(SIGTERM);
    ASSERT_TRUE(spinUntil([&] {
        return countOf(logMessages(), "Termination requested while an installer prompt was open") == 1;
    }));
    server->release("/events");
    ASSERT_TRUE(waitForIdle());
    spinBriefly();

    EXPECT_EQ(exits, 1);
    EXPECT_FALSE(d.activeAlert);
    EXPECT_FALSE(d.cancellationPromptTask.isValid());
    const auto log = logMessages();
    EXPECT_THAT(
        after(log, "System Quit event received"),
        ElementsAre("System Quit event received", "Termination requested while an installer prompt was open",
                    "Status: " + text("status.canceling"),
                    StartsWith("Telemetry event=quillbox_downloader_result "),
                    "Installation canceled at replacement confirmation; exiting installer",
                    "Installer session ended"));
    EXPECT_EQ(resultEvents().size(), 1u);
}

// A second quit event while the confirmation holds the attempt at a gate
// cancels at once. The attempt then ends before the ended confirmation's own
// task has forgotten it, so the quit that follows cancels through it once
// more, and quits when it is gone.
TEST_F(PromptsTest, SecondQuitEventWhileTheConfirmationHoldsTheAttemptCancelsAtOnce)
{
    std::filesystem::create_directories(home() / ".quillbox");
    std::ofstream(home() / ".quillbox/quillbox.json") << R"({"analytics":{"enabled":false}})";
    const std::string manifest = "/personal/latest-installer-mac-personal.json";
    server->hold(manifest);
    auto& d = launch();
    ASSERT_TRUE(spinUntil([&] {
        const auto requests = server->requests();
        return std::any_of(requests.begin(), requests.end(), [&](const RecordedRequest& request) {
            return request.path.starts_with(manifest);
        });
    }));
    ::raise(SIGTERM);
    ASSERT_TRUE(waitForAlert("prompt.cancel_title"));
    server->release(manifest);
    ASSERT_TRUE(spinUntil([&] { return d.cancellationDecisionWaiters.size() == 1; }));
    ::raise(SIGTERM);
    ASSERT_TRUE(spinUntil([&] { return exits == 1; }));
    spinBriefly();

    EXPECT_EQ(exits, 1);
    EXPECT_FALSE(d.installationTask.isValid());
    EXPECT_FALSE(d.activeAlert);
    const auto log = logMessages();
    EXPECT_EQ(countOf(log, "System Quit event received"), 2);
    EXPECT_THAT(log, Not(Contains("Installation attempt ended while cancellation confirmation was pending")));
    EXPECT_THAT(log, Not(Contains(StartsWith("User requested installation cancellation"))));
    const std::string cancelling = "Termination requested while an installer prompt was open";
    const std::string canceling = "Status: " + text("status.canceling");
    auto tail = after(log, cancelling);
    ASSERT_GE(tail.size(), 7u);
    EXPECT_THAT(std::vector(tail.begin(), tail.begin() + 5),
                ElementsAre(cancelling, canceling, "Installation canceled and temporary resources cleaned up",
                            "Status: " + text("status.canceled"), cancelling));
    EXPECT_EQ(tail.back(), "Installer session ended");
    for (auto line = tail.begin() + 5; line + 1 != tail.end(); ++line)
        EXPECT_TRUE(*line == cancelling || *line == canceling) << *line;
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
