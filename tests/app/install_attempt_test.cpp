// Whole attempts through the real window: a fresh install (and the User-Agent
// of each of its requests), an update over a running copy, and a destination
// that changes while the last quit question, or a confirmation after it, holds
// the attempt.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <optional>
#include <set>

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

// The progress bar's value at the first event after the status line first
// reads `text`: the main loop's event filter looks before every event.
class ProgressWhenStatusShows : public QObject {
public:
    ProgressWhenStatusShows(const InstallerDelegate& delegate, const std::string& text)
        : delegate_(delegate), text_(QString::fromStdString(text))
    {
        QCoreApplication::instance()->installEventFilter(this);
    }
    ~ProgressWhenStatusShows() override { QCoreApplication::instance()->removeEventFilter(this); }

    std::optional<int> value;

protected:
    bool eventFilter(QObject*, QEvent*) override
    {
        if (!value && delegate_.status->text() == text_) value = delegate_.progress->value();
        return false;
    }

private:
    const InstallerDelegate& delegate_;
    const QString text_;
};

using InstallAttemptTest = InstallerWindowTest;

TEST_F(InstallAttemptTest, FreshInstallShowsEveryStatusInstallsOpensReportsAndQuits)
{
    // The image comes in slices over half a second, so the bar takes an early
    // value; with an hour between hand-offs, only the end of the download can
    // then put the last one there before verifying starts.
    publishRelease(200'000);
    InstallerTiming timing = fastTiming();
    timing.progressInterval = std::chrono::hours(1);
    auto& d = makeDelegate(timing);
    const ProgressWhenStatusShows verifyingShows(d, text("status.verifying"));
    d.applicationDidFinishLaunching();
    ASSERT_TRUE(waitForIdle());
    ASSERT_TRUE(spinUntil([&] { return exits == 1; }));

    EXPECT_EQ(statusLines(logMessages()),
              (std::vector{text("status.checking"), text("status.downloading"), text("status.verifying"),
                           text("status.ready"), text("status.installing"), text("status.complete")}));
    EXPECT_THAT(logMessages(), Contains("Installation attempt completed successfully"));
    EXPECT_EQ(verifyingShows.value, 100) << "the download's last value, on the bar as verifying starts";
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

TEST_F(InstallAttemptTest, EveryRequestCarriesTheInstallersUserAgent)
{
    publishRelease();
    launch();
    ASSERT_TRUE(waitForIdle());
    ASSERT_TRUE(spinUntil([&] { return exits == 1; }));

    utsname system{};
    ASSERT_EQ(uname(&system), 0);
    const std::string expected = "Quillbox%20Installer/" + *platform::Bundle(bundle).shortVersion() +
                                 " libcurl/" + curl_version_info(CURLVERSION_NOW)->version + " (" +
                                 system.sysname + "; " + system.machine + ")";
    // Each request known by what it asked for: the event's name, or the path.
    std::set<std::string> kinds;
    for (const auto& request : server->requests()) {
        std::string kind = request.path.substr(0, request.path.find('?'));
        if (request.path == "/events") kind = nlohmann::json::parse(request.body).at(0).at("#event_name");
        EXPECT_EQ(request.header("User-Agent"), expected) << kind;
        kinds.insert(kind);
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"quillbox_downloader_start",
                                            "/personal/latest-installer-mac-personal.json",
                                            "/releases/Quillbox-1.2.3.dmg", "quillbox_downloader_result"}));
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

// An update in which a copy of Quillbox runs again after the first quit
// question, so the question comes a second time; the destination may change
// while it, or what follows it, holds the attempt.
class SecondQuitQuestionTest : public InstallerWindowTest {
protected:
    // Up to the second quit question, whose copy (started elsewhere) ignores
    // the quit request when `relaunchedIgnoresQuit`. A copy at the destination
    // that hears the first request but does not act on it keeps the attempt
    // waiting until a quit event has opened the confirmation; then it goes,
    // and the other copy starts before the user chooses to continue.
    void reachTheSecondQuitQuestion(bool relaunchedIgnoresQuit)
    {
        publishRelease();
        makeQuillbox(recordedApp(), {"--version", "1.0.0", "--executable", "/bin/sleep"});
        const pid_t stubborn = startApp(recordedApp(), {"600"}, true);
        ASSERT_TRUE(spinUntil(quillboxRuns));

        auto& d = launch();
        ASSERT_TRUE(waitForAlert("prompt.replace_title"));
        answer(Qt::Key_Return);
        ASSERT_TRUE(waitForAlert("prompt.ready_title"));
        answer(Qt::Key_Return);

        ASSERT_TRUE(spinUntil([&] { return d.status->text().toStdString() == text("status.waiting_quit"); }));
        ::raise(SIGTERM);
        ASSERT_TRUE(waitForAlert("prompt.cancel_title"));
        EXPECT_EQ(shownAlert()->informativeText(), text("prompt.cancel_ready_body"));
        ::kill(stubborn, SIGKILL);
        waitpid(stubborn, nullptr, 0);
        ASSERT_TRUE(spinUntil([&] { return d.cancellationDecisionWaiters.size() == 1; }));

        const fs::path other = home() / "elsewhere" / "Quillbox.app";
        if (relaunchedIgnoresQuit)
            makeQuillbox(other, {"--version", "1.0.0", "--executable", "/bin/sleep"});
        else
            makeQuillbox(other, {"--version", "1.0.0"});
        relaunched = relaunchedIgnoresQuit ? startApp(other, {"600"}, true) : startApp(other, {}, false);
        ASSERT_TRUE(spinUntil(quillboxRuns));
        answer(Qt::Key_Escape);  // continue installing
        ASSERT_TRUE(waitForAlert("prompt.ready_title"));
    }

    void replaceTheAppAtTheDestination()
    {
        fs::remove_all(recordedApp());
        makeQuillbox(recordedApp(), {"--version", "1.0.5"});
    }

    void expectNotInstalledOver()
    {
        EXPECT_EQ(delegate->status->text().toStdString(), text("error.app_changed"));
        EXPECT_TRUE(delegate->button->isVisible());
        EXPECT_EQ(platform::Bundle(recordedApp()).shortVersion(), "1.0.5");
        EXPECT_THAT(logMessages(), Not(Contains(StartsWith("Installing Quillbox"))));
        const auto results = resultEvents();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_NE(results[0].dump().find("\"result\":\"failed\""), std::string::npos);
        EXPECT_NE(results[0].dump().find("\"stage\":\"install_state_check\""), std::string::npos);
        EXPECT_EQ(exits, 0);
    }

    pid_t relaunched = -1;
};

TEST_F(SecondQuitQuestionTest, DestinationChangedWhileTheQuestionIsOpenFailsTheAttempt)
{
    ASSERT_NO_FATAL_FAILURE(reachTheSecondQuitQuestion(false));
    replaceTheAppAtTheDestination();
    answer(Qt::Key_Return);
    ASSERT_TRUE(waitForIdle());
    waitpid(relaunched, nullptr, 0);
    expectNotInstalledOver();
}

// A confirmation opened during the second wait holds the attempt at the gate
// into the installing phase, after the quit request has returned.
TEST_F(SecondQuitQuestionTest, DestinationChangedWhileAConfirmationHoldsTheInstallFailsTheAttempt)
{
    ASSERT_NO_FATAL_FAILURE(reachTheSecondQuitQuestion(true));
    answer(Qt::Key_Return);  // the copy hears the request and stays
    ASSERT_TRUE(spinUntil([&] {
        const auto log = logMessages();
        return std::count(log.begin(), log.end(),
                          "Requesting Quillbox to quit before installation: processes=1") == 2;
    }));
    ::raise(SIGTERM);
    ASSERT_TRUE(waitForAlert("prompt.cancel_title"));
    ::kill(relaunched, SIGKILL);
    waitpid(relaunched, nullptr, 0);
    ASSERT_TRUE(spinUntil([&] { return delegate->cancellationDecisionWaiters.size() == 1; }));

    replaceTheAppAtTheDestination();
    answer(Qt::Key_Escape);  // continue installing
    ASSERT_TRUE(waitForIdle());
    expectNotInstalledOver();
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
