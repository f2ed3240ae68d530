// Whole attempts through the real window: a fresh install, an update over a
// running copy, and a destination that changes while the last quit question
// is open.
#include <gmock/gmock.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "app/installer_window.h"
#include "app/window_fixture.h"
#include "platform/application_launcher.h"
#include "platform/bundle.h"
#include "platform/running_applications.h"
#include "support/spawn_arguments.h"

namespace qb::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::IsSubsetOf;
using ::testing::Not;
using ::testing::StartsWith;

std::vector<std::string> statusLines(const std::vector<std::string>& log)
{
    std::vector<std::string> lines;
    for (const auto& message : log)
        if (message.starts_with("Status: ")) lines.push_back(message.substr(8));
    return lines;
}

// Starts an app bundle's executable with `args`, SIGTERM blocked when asked
// (so a quit request is delivered but never acted on).
pid_t startApp(const fs::path& app, std::vector<std::string> args, bool deafToQuit)
{
    const fs::path executable = *platform::Bundle(app).executablePath();
    args.insert(args.begin(), executable.string());
    auto argv = qb::test::argvOf(args);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t mask;
    sigemptyset(&mask);
    if (deafToQuit) sigaddset(&mask, SIGTERM);
    posix_spawnattr_setsigmask(&attributes, &mask);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    posix_spawn(&pid, executable.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

using InstallAttemptTest = InstallerWindowTest;

TEST_F(InstallAttemptTest, FreshInstallShowsEveryStatusInstallsOpensReportsAndQuits)
{
    publishRelease();
    auto& d = launch();
    ASSERT_TRUE(waitForIdle());
    ASSERT_TRUE(spinUntil([&] { return exits == 1; }));

    EXPECT_EQ(statusLines(logMessages()),
              (std::vector{text("status.checking"), text("status.downloading"), text("status.verifying"),
                           text("status.ready"), text("status.installing"), text("status.complete")}));
    EXPECT_THAT(logMessages(), Contains("Installation attempt completed successfully"));
    EXPECT_EQ(d.status->text().toStdString(), text("status.complete"));
    EXPECT_EQ(d.metrics->text().toStdString(), text("status.installed_opening"));
    EXPECT_EQ(platform::Bundle(recordedApp()).shortVersion(), "1.2.3");
    EXPECT_TRUE(fs::exists(home() / ".quillbox/installer-origin-mac.json"));
    EXPECT_FALSE(fs::exists(cacheDirectory() / "payload.dmg"));
    EXPECT_FALSE(fs::exists(cacheDirectory() / "payload-verified.json"));
    EXPECT_TRUE(spinUntil(quillboxRuns));  // the installed app was opened
    const auto results = resultEvents();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].dump().find("\"result\":\"success\""), std::string::npos);
    EXPECT_EQ(telemetryEvents().size(), 2u);
}

TEST_F(InstallAttemptTest, UpdateOverARunningCopyAsksItToQuitFirst)
{
    publishRelease();
    makeQuillbox(recordedApp(), {"--version", "1.0.0"});
    const pid_t old = startApp(recordedApp(), {}, false);
    ASSERT_TRUE(spinUntil(quillboxRuns));

    launch();
    ASSERT_TRUE(waitForAlert("prompt.replace_title"));
    answer(Qt::Key_Return);
    ASSERT_TRUE(waitForAlert("prompt.ready_title"));
    EXPECT_EQ(shownAlert()->buttons(), (std::vector{text("action.quit_and_install"), text("action.cancel")}));
    answer(Qt::Key_Return);
    ASSERT_TRUE(waitForIdle());
    int status = 0;
    EXPECT_EQ(waitpid(old, &status, 0), old);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);  // quit by its own choice, on SIGTERM

    const auto log = logMessages();
    EXPECT_THAT((std::vector<std::string>{"Status: " + text("status.waiting_quit"),
                                          "Requesting Quillbox to quit before installation: processes=1",
                                          "Quit request sent: pid=" + std::to_string(old) + ", accepted=true",
                                          "Quillbox quit successfully; installation can continue"}),
                IsSubsetOf(log));
    EXPECT_THAT(log, Contains("Installation attempt completed successfully"));
    EXPECT_EQ(platform::Bundle(recordedApp()).shortVersion(), "1.2.3");
}

// The last quit question may stay open for any time: what sits at the
// destination is compared again after it, right before installing.
TEST_F(InstallAttemptTest, DestinationChangedWhileTheSecondQuitQuestionIsOpenFailsTheAttempt)
{
    publishRelease();
    // An installed copy that hears the quit request but does not act on it.
    makeQuillbox(recordedApp(), {"--version", "1.0.0", "--executable", "/bin/sleep"});
    const pid_t stubborn = startApp(recordedApp(), {"600"}, true);
    ASSERT_TRUE(spinUntil(quillboxRuns));

    auto timing = fastTiming();
    timing.quitPollInterval = std::chrono::milliseconds(50);
    timing.quitPollCount = 600;
    auto& d = launch(timing);
    ASSERT_TRUE(waitForAlert("prompt.replace_title"));
    answer(Qt::Key_Return);
    ASSERT_TRUE(waitForAlert("prompt.ready_title"));
    answer(Qt::Key_Return);

    // While it waits, a quit event asks for confirmation; then the copy goes.
    ASSERT_TRUE(spinUntil([&] { return d.status->text().toStdString() == text("status.waiting_quit"); }));
    ::raise(SIGTERM);
    ASSERT_TRUE(waitForAlert("prompt.cancel_title"));
    EXPECT_EQ(shownAlert()->informativeText(), text("prompt.cancel_ready_body"));
    ::kill(stubborn, SIGKILL);
    waitpid(stubborn, nullptr, 0);
    ASSERT_TRUE(spinUntil([&] { return d.cancellationDecisionWaiters.size() == 1; }));

    // A copy starts again before the user answers, so the second question shows.
    const fs::path other = home() / "elsewhere" / "Quillbox.app";
    makeQuillbox(other, {"--version", "1.0.0"});
    const pid_t relaunched = startApp(other, {}, false);
    ASSERT_TRUE(spinUntil(quillboxRuns));
    answer(Qt::Key_Escape);  // continue installing
    ASSERT_TRUE(waitForAlert("prompt.ready_title"));

    // Meanwhile the app at the destination is replaced by another build.
    fs::remove_all(recordedApp());
    makeQuillbox(recordedApp(), {"--version", "1.0.5"});
    answer(Qt::Key_Return);
    ASSERT_TRUE(waitForIdle());
    waitpid(relaunched, nullptr, 0);

    EXPECT_EQ(d.status->text().toStdString(), text("error.app_changed"));
    EXPECT_TRUE(d.button->isVisible());
    EXPECT_EQ(platform::Bundle(recordedApp()).shortVersion(), "1.0.5");  // not installed over
    EXPECT_THAT(logMessages(), Not(Contains(StartsWith("Installing Quillbox"))));
    const auto results = resultEvents();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].dump().find("\"stage\":\"install_state_check\""), std::string::npos);
    EXPECT_EQ(exits, 0);
}

TEST_F(InstallAttemptTest, CancellingDuringTheDownloadStopsItAndLeavesNoFileBehind)
{
    PayloadDigest digest;
    digest.size = 50'000'000;
    digest.sha512 = std::string(86, 'A') + "==";
    publishManifest(server->url("/stall?size=50000000&after=65536"), digest);
    auto& d = launch();
    ASSERT_TRUE(
        spinUntil([&] { return d.phase == InstallationPhase::downloading && d.downloadCancellation; }));
    ::raise(SIGTERM);
    ASSERT_TRUE(waitForAlert("prompt.cancel_title"));
    answer(Qt::Key_Return);
    ASSERT_TRUE(waitForIdle());

    EXPECT_EQ(exits, 1);
    EXPECT_EQ(d.status->text().toStdString(), text("status.canceled"));
    EXPECT_THAT(logMessages(), Contains("User requested installation cancellation during downloading"));
    const auto results = resultEvents();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].dump().find("\"result\":\"cancelled\""), std::string::npos);
    EXPECT_NE(results[0].dump().find("\"stage\":\"payload_download\""), std::string::npos);
    std::vector<fs::path> images;
    for (const auto& entry : fs::recursive_directory_iterator(home() / "tmp"))
        if (entry.path().extension() == ".dmg") images.push_back(entry.path());
    EXPECT_THAT(images, ::testing::IsEmpty());
    EXPECT_FALSE(fs::exists(cacheDirectory() / "payload.dmg"));
}

TEST_F(InstallAttemptTest, ARefusedDownloadIsDiscardedAndRetryInstallsOnceTheServerIsFixed)
{
    const auto& [image, digest] = signedPayload();
    PayloadDigest wrong = digest;
    wrong.sha512 = std::string(86, 'A') + "==";
    server->routeFile("/releases/Quillbox-1.2.3.dmg", image);
    publishManifest(server->url("/releases/Quillbox-1.2.3.dmg"), wrong);
    auto& d = launch();
    ASSERT_TRUE(waitForIdle());

    EXPECT_EQ(d.status->text().toStdString(), text("error.download_verification"));
    EXPECT_FALSE(fs::exists(cacheDirectory() / "payload.dmg"));
    EXPECT_THAT(logMessages(), Contains("Cached payload and verification state removed"));
    auto results = resultEvents();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].dump().find("\"stage\":\"payload_verify_hash\""), std::string::npos);

    publishRelease();
    server->clearRequests();
    QTest::mouseClick(d.button, Qt::LeftButton);
    ASSERT_TRUE(waitForIdle());
    EXPECT_TRUE(spinUntil([&] { return exits == 1; }));
    EXPECT_EQ(platform::Bundle(recordedApp()).shortVersion(), "1.2.3");
    results = resultEvents();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].dump().find("\"result\":\"success\""), std::string::npos);
}

}  // namespace
}  // namespace qb::test
