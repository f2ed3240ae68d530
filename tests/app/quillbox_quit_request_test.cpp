// Asking a running Quillbox to quit, with the real running-application list.
#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>

#include "app/window_fixture.h"
#include "platform/bundle.h"
#include "platform/running_applications.h"
#include "support/run_to_end.h"
#include "support/sample_app_process.h"
#include "support/unprivileged_child.h"

namespace qb::test {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Drives the quit request on its own, outside an installation attempt, against processes found
// through the system's own list. The request runs as a main-thread task and its answer lands in a
// shared optional, which stays empty while a sheet is waiting. Tests therefore either compare the
// returned answer at once, or answer the sheets by key press, wait for the task to end and then
// read the stored answer. A delegate with a built window has to exist before a request starts.
class QuillboxQuitRequestTest : public InstallerWindowTest {
protected:
    // Runs requestQuillboxQuit in a task of its own until it has answered.
    std::optional<bool> request()
    {
        pending_ = platform::MainTask::start([this](platform::CancellationToken token) -> QCoro::Task<void> {
            const std::set<std::string> bundleIds{quillboxBundleId()};
            result_ = co_await delegate->requestQuillboxQuit(bundleIds, token);
        });
        // Returns as soon as a sheet is up, so the caller gets an empty optional then and must
        // answer the sheet itself.
        waitForAlertOr([&] { return !pending_.isRunning(); });
        return result_;
    }
    void waitForAlertOr(const std::function<bool()>& done)
    {
        spinUntil([&] { return done() || shownAlert(); });
    }
    // Nothing to quit: true at once, with no sheet and no log line.
    void expectTrueAtOnceWithoutASheetOrALine()
    {
        auto& d = makeDelegate();
        d.buildWindow();
        // Counted after the window is built, so lines logged by the setup do not matter.
        const auto before = logMessages().size();
        EXPECT_EQ(request(), true);
        EXPECT_FALSE(d.activeAlert);
        EXPECT_EQ(logMessages().size(), before);
    }

    platform::MainTask pending_;
    std::optional<bool> result_;
};

TEST_F(QuillboxQuitRequestTest, NothingRunningAnswersAtOnceWithoutASheetOrALine)
{
    expectTrueAtOnceWithoutASheetOrALine();
}

TEST_F(QuillboxQuitRequestTest, ACopyThatIgnoresTheRequestIsAskedAgainAndCancelDeclines)
{
    makeQuillbox(recordedApp(), {"--executable", "/bin/sleep"});
    // SIGTERM stays blocked in this copy, so the request is delivered but not acted on.
    sigset_t mask, previous;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    // The signal mask is inherited through fork and kept by exec, so it has to be set before the
    // fork.
    pthread_sigmask(SIG_BLOCK, &mask, &previous);
    const std::string executable = platform::Bundle(recordedApp()).executablePath()->string();
    const pid_t pid = fork();
    if (pid == 0) {
        execl(executable.c_str(), "sleep", "600", nullptr);
        // Leaves without running the exit handlers copied from the test process.
        _exit(127);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    // Until exec has replaced the child it is still the test program, not a Quillbox.
    ASSERT_TRUE(spinUntil(quillboxRuns));

    auto& d = makeDelegate(shortQuitWait());
    d.buildWindow();
    request();
    ASSERT_TRUE(waitForAlert("prompt.ready_title"));
    answer(Qt::Key_Return);
    ASSERT_TRUE(waitForAlert("prompt.running_title"));
    EXPECT_EQ(shownAlert()->buttons(), (std::vector{text("action.retry"), text("action.cancel")}));
    answer(Qt::Key_Escape);
    ASSERT_TRUE(spinUntil([&] { return !pending_.isRunning(); }));
    EXPECT_EQ(result_, false);

    const auto log = logMessages();
    EXPECT_THAT(log, Contains("Quit request sent: pid=" + std::to_string(pid) + ", accepted=true"));
    EXPECT_THAT(log, Contains("Quillbox did not quit within 15 seconds"));
    EXPECT_EQ(log.back(), "Installation canceled while waiting for Quillbox to quit");
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

TEST_F(QuillboxQuitRequestTest, AnotherUsersCopyIsNeitherAskedAboutNorSignalledEvenByRoot)
{
    // Root may signal any user's process, so the kernel would not stop a stray request here.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a copy as another user";
    // Reachable by that user even when the checkout and HOME are private.
    const UnprivilegedArea area;
    const auto executable = installSampleApp(area.path() / "Quillbox.app", quillboxBundleId());
    const TestProcess othersCopy(executable, {.uid = 65534});

    expectTrueAtOnceWithoutASheetOrALine();
    EXPECT_TRUE(othersCopy.running());
}

}  // namespace
}  // namespace qb::test
