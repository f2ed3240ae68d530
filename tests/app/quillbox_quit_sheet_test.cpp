// Asking a running Quillbox to quit, against real copies of the sample app and
// the real window: the sheet, the quit requests, the wait and its lines, the
// decline, and termination requests while the sheet is open.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <QLabel>
#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "app/sheet_buttons.h"
#include "app/window_fixture.h"
#include "platform/cancellation_error.h"
#include "platform/main_task.h"
#include "support/sample_app_process.h"
#include "support/temp_home.h"
#include "telemetry/telemetry_attempt.h"

namespace qb::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every read of one Info.plist by this process gets the next of two texts in
// turn, written in place while the read's open is held (a fanotify permission
// event), so two queries right after each other see two identifiers. Needs
// CAP_SYS_ADMIN.
class AlternatingInfoPlist {
public:
    // The watch is set up in steps: the first text, the fanotify group, the mark and the stop
    // pipe, then the thread. If a step before the thread fails, group_ ends up as -1, which
    // available() reports and the destructor takes as nothing to undo.
    AlternatingInfoPlist(const fs::path& infoPlist, std::string first, std::string second)
        : texts_{std::move(first), std::move(second)}
    {
        // Written before the mark: an open of our own now would wait for an answer.
        std::ofstream(infoPlist, std::ios::trunc) << texts_[0];
        // Permission events need a group of the content class. O_RDWR applies to the descriptors
        // delivered with the events, through which the texts are written.
        group_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDWR | O_CLOEXEC | O_LARGEFILE);
        if (group_ < 0) return;
        if (fanotify_mark(group_, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, infoPlist.c_str()) != 0 ||
            pipe2(stop_, O_CLOEXEC) != 0) {
            close(group_);
            group_ = -1;
            return;
        }
        // A thread of its own is needed because whoever opens the file is blocked in the kernel
        // until the event is answered. It starts last, when both descriptors it polls are in
        // place.
        answerer_ = std::thread([this] { answerOpens(); });
    }
    ~AlternatingInfoPlist()
    {
        if (group_ < 0) return;
        (void)!write(stop_[1], "x", 1);
        // Joined before the descriptors are closed, so the thread never polls or reads a closed
        // one.
        answerer_.join();
        close(group_);  // lets any open still waiting go on
        close(stop_[0]);
        close(stop_[1]);
    }
    AlternatingInfoPlist(const AlternatingInfoPlist&) = delete;
    AlternatingInfoPlist& operator=(const AlternatingInfoPlist&) = delete;

    bool available() const { return group_ >= 0; }

private:
    // Waits for opens of the marked file and answers each with an allow, after swapping the
    // content if this process is the reader. It ends when the stop pipe has something to read.
    void answerOpens()
    {
        std::array<pollfd, 2> watched{pollfd{group_, POLLIN, 0}, pollfd{stop_[0], POLLIN, 0}};
        alignas(fanotify_event_metadata) char buffer[4096];
        // No timeout: the thread sleeps until an event or the stop byte comes, and a signal that
        // interrupts the poll does not end it.
        while (poll(watched.data(), watched.size(), -1) >= 0 || errno == EINTR) {
            if (watched[1].revents != 0) return;
            if (watched[0].revents == 0) continue;
            // One read can return several events back to back, so the loop below walks the whole
            // buffer.
            const ssize_t length = read(group_, buffer, sizeof buffer);
            if (length <= 0) continue;
            auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = length; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
                // An event without a descriptor, such as a queue overflow, has no opener waiting
                // for an answer.
                if (event->fd < 0) continue;
                // Reads by other test processes scanning for their own copies pass unchanged.
                if (event->pid == getpid()) {
                    // The counter picks the text by parity: reads 0, 1, 2, 3 get the first,
                    // second, first, second. Writing through the event's descriptor raises no new
                    // event, so the thread does not block on itself.
                    const std::string& text = texts_[reads_++ % 2];
                    (void)!pwrite(event->fd, text.data(), text.size(), 0);
                    (void)!ftruncate(event->fd, static_cast<off_t>(text.size()));
                }
                // Sent only after the text is written and cut to length, so the reader never sees
                // a mixture. Opens by other processes must be answered too, or they would hang.
                fanotify_response response{event->fd, FAN_ALLOW};
                (void)!write(group_, &response, sizeof response);
                // Each event brings its own open descriptor, which belongs to this thread to
                // close.
                close(event->fd);
            }
        }
    }

    std::array<std::string, 2> texts_;
    int group_ = -1;
    int stop_[2] = {-1, -1};
    std::thread answerer_;
    // Touched by the answering thread alone, so it needs no lock.
    unsigned reads_ = 0;
};

std::string readText(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Searching goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "a" to "aa" turns "a-a" into "aa-aa" and stops. `from` must not be empty, as
// an empty text matches at every position.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The quit request called straight on a delegate with its window, for bundle
// identifiers of this test alone: test processes run side by side as one user.
class QuitRequestTest : public InstallerWindowTest {
protected:
    // Builds the delegate and its window but starts no attempt, so the tests call the request
    // themselves.
    void SetUp() override
    {
        InstallerWindowTest::SetUp();
        auto& d = makeDelegate();
        d.acquireInstallerLockIfNeeded();
        d.buildWindow();
    }
    // A test that stopped early can leave the request suspended on a sheet or in its wait. It is
    // cancelled and run to its end here, while the delegate it uses still exists; the app copies
    // go last.
    void TearDown() override
    {
        if (task_.isValid() && task_.isRunning()) {
            task_.cancel();
            if (const auto alert = shownAlert()) alert->endSheet(platform::Alert::abortResponse);
            spinUntil([&] { return !task_.isRunning(); });
        }
        InstallerWindowTest::TearDown();
        removeTree(apps_);
    }

    // Returns the path of the executable inside the new bundle, ready to be started as a process.
    fs::path installCopy(const std::string& name, const std::string& bundleId,
                         const std::vector<std::string>& options = {})
    {
        return installSampleApp(apps_ / (name + ".app"), bundleId, options);
    }

    // Starts the request as a main-thread task; `result` is set when it returns.
    void startRequest(const std::set<std::string>& bundleIds)
    {
        task_ = platform::MainTask::start(
            [this, bundleIds](platform::CancellationToken token) -> QCoro::Task<void> {
                result_ = co_await delegate->requestQuillboxQuit(bundleIds, token);
            });
    }
    bool waitForResult()
    {
        return spinUntil([&] { return result_.has_value(); });
    }

    // The lines logged since markLog(). The start is capped at the log's size, so a mark of 10 on
    // a log of 4 lines gives an empty list and not an iterator past the end.
    std::vector<std::string> newMessages() const
    {
        auto all = logMessages();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(logStart_, all.size())), all.end()};
    }
    void markLog() { logStart_ = logMessages().size(); }

    static std::string sent(pid_t pid, bool accepted)
    {
        return "Quit request sent: pid=" + std::to_string(pid) +
               ", accepted=" + (accepted ? "true" : "false");
    }

    // A failed ASSERT leaves only this helper, not the calling test. Title, body and button are
    // text keys, looked up before they are compared.
    void expectSheet(const std::string& title, const std::string& body, const std::string& firstButton)
    {
        ASSERT_TRUE(waitForAlert(title));
        const auto alert = shownAlert();
        EXPECT_EQ(alert->style(), platform::Alert::Style::informational);
        EXPECT_EQ(alert->informativeText(), text(body));
        EXPECT_THAT(alert->buttons(), ElementsAre(text(firstButton), text("action.cancel")));
        ASSERT_TRUE(alert->sheet());
        expectButtonsFromTheRightEdge(*alert->sheet());
        EXPECT_TRUE(delegate->activeAlertAllowsCancellation);
    }

    fs::path apps_ = home() / "quit-request-apps";
    // A fresh fixture is made for each test, so each gets an identifier of its own.
    std::string bundleId_ = uniqueBundleId();
    platform::MainTask task_;
    std::optional<bool> result_;
    std::size_t logStart_ = 0;
};

TEST_F(QuitRequestTest, NothingRunningReturnsTrueAtOnceWithoutSheetOrLogLine)
{
    installCopy("Quillbox", bundleId_);  // installed, not running
    const auto status = delegate->status->text();
    markLog();
    startRequest({bundleId_, uniqueBundleId()});
    // Checked without spinning the event loop: the answer must already be there when start() comes
    // back.
    ASSERT_TRUE(result_.has_value()) << "returned without a suspension";
    EXPECT_TRUE(*result_);
    EXPECT_FALSE(delegate->activeAlert);
    EXPECT_THAT(newMessages(), IsEmpty());
    EXPECT_EQ(delegate->status->text(), status);
}

TEST_F(QuitRequestTest, AcceptingQuitsTheRunningCopyAndLogsEachStep)
{
    TestProcess copy(installCopy("Quillbox", bundleId_));
    markLog();
    startRequest({bundleId_});
    expectSheet("prompt.ready_title", "prompt.ready_body", "action.quit_and_install");
    EXPECT_TRUE(copy.running()) << "nothing is sent before the answer";

    answer(Qt::Key_Return);
    ASSERT_TRUE(waitForResult());
    EXPECT_TRUE(*result_);
    EXPECT_EQ(copy.waitForExit(), 0) << "it quit on SIGTERM";
    EXPECT_THAT(newMessages(),
                ElementsAre("Status: " + text("status.waiting_quit"),
                            "Requesting Quillbox to quit before installation: processes=1",
                            sent(copy.pid(), true), "Quillbox quit successfully; installation can continue"));
    EXPECT_EQ(delegate->status->text().toStdString(), text("status.waiting_quit"));
    EXPECT_FALSE(delegate->activeAlert);
    EXPECT_FALSE(delegate->activeAlertAllowsCancellation);
}

// Makes one process match two identifiers by changing its Info.plist between the two queries. The
// log must still count one process and show one request, so matches are merged by process and not
// by identifier.
TEST_F(QuitRequestTest, OneProcessFoundUnderBothIdentifiersIsAskedOnce)
{
    const std::string otherId = uniqueBundleId();
    const fs::path executable = installCopy("Quillbox", bundleId_);
    // The executable lies in Contents/MacOS, so two levels up is Contents, where Info.plist is.
    const fs::path infoPlist = executable.parent_path().parent_path() / "Info.plist";
    const std::string info = readText(infoPlist);
    // A std::set iterates in sorted order, so begin() is the identifier queried first and rbegin()
    // the second, whichever of the two the app was installed with. Two reads a pass keep the
    // alternation in step from one pass to the next.
    const std::set<std::string> both{bundleId_, otherId};
    // The two queries of one pass read the identifiers in the set's order.
    AlternatingInfoPlist alternating(infoPlist, replaced(info, bundleId_, *both.begin()),
                                     replaced(info, bundleId_, *both.rbegin()));
    if (!alternating.available()) GTEST_SKIP() << "fanotify permission events need CAP_SYS_ADMIN";
    TestProcess copy(executable);
    markLog();
    startRequest(both);
    ASSERT_TRUE(waitForAlert("prompt.ready_title"));
    answer(Qt::Key_Return);
    ASSERT_TRUE(waitForResult());
    EXPECT_TRUE(*result_);
    EXPECT_EQ(copy.waitForExit(), 0);
    EXPECT_THAT(newMessages(),
                ElementsAre("Status: " + text("status.waiting_quit"),
                            "Requesting Quillbox to quit before installation: processes=1",
                            sent(copy.pid(), true), "Quillbox quit successfully; installation can continue"));
}

TEST_F(QuitRequestTest, ACopyThatIgnoresTheRequestIsAskedAgainWithRetryAndCancelDeclines)
{
    // Replaces the delegate from SetUp, so the lock and the window are set up again for the new
    // one.
    auto& d = makeDelegate(shortQuitWait());  // the wait must run out
    d.acquireInstallerLockIfNeeded();
    d.buildWindow();
    // The app's executable is a sleep that ignores SIGTERM.
    TestProcess stubborn(installCopy("Quillbox", bundleId_, {"--executable", "/bin/sleep"}),
                         {.arguments = {"600"}, .ignoreTerminate = true});
    // No attempt is running that would have created this, and the decline needs it to report its
    // cancellation result.
    delegate->activeTelemetry = TelemetryAttempt::create("global", "personal", std::nullopt);
    ASSERT_TRUE(delegate->activeTelemetry);
    markLog();
    startRequest({bundleId_});
    expectSheet("prompt.ready_title", "prompt.ready_body", "action.quit_and_install");
    answer(Qt::Key_Return);
    // The second sheet comes up only after the wait has run out, and offers to retry where the
    // first offered to quit and install.
    expectSheet("prompt.running_title", "prompt.running_body", "action.retry");
    EXPECT_TRUE(stubborn.running());

    answer(Qt::Key_Escape);
    ASSERT_TRUE(waitForResult());
    EXPECT_FALSE(*result_);
    EXPECT_THAT(newMessages(),
                ElementsAre("Status: " + text("status.waiting_quit"),
                            "Requesting Quillbox to quit before installation: processes=1",
                            sent(stubborn.pid(), true), "Quillbox did not quit within 15 seconds",
                            // sent before the answer reaches the request
                            "Telemetry event=quillbox_downloader_result transport=OK code=0",
                            "Installation canceled while waiting for Quillbox to quit"));
    const auto results = resultEvents();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results[0].dump().find("\"cancelled\""), std::string::npos) << results[0].dump();
    EXPECT_TRUE(stubborn.running()) << "a decline sends nothing";
}

// The processes are listed before the sheet opens, so the count stays 1 although the copy is gone
// when the request is sent. The send is logged as not accepted, and the wait then succeeds because
// nothing is left running.
TEST_F(QuitRequestTest, ACopyThatQuitWhileTheSheetWasOpenIsCountedButNotReached)
{
    const fs::path executable = installCopy("Quillbox", bundleId_);
    auto copy = std::make_unique<TestProcess>(executable);
    const pid_t pid = copy->pid();
    markLog();
    startRequest({bundleId_});
    ASSERT_TRUE(waitForAlert("prompt.ready_title"));
    copy->kill();
    // A killed child keeps its process id until its exit is collected; only then can another
    // program get the id.
    copy->waitForExit();
    // Where the system allows it, another program takes over the id meanwhile.
    const auto successor = startWithReusedPid(pid, installCopy("Other", uniqueBundleId()));

    answer(Qt::Key_Return);
    ASSERT_TRUE(waitForResult());
    EXPECT_TRUE(*result_);
    EXPECT_THAT(newMessages(),
                ElementsAre("Status: " + text("status.waiting_quit"),
                            "Requesting Quillbox to quit before installation: processes=1", sent(pid, false),
                            "Quillbox quit successfully; installation can continue"));
    if (successor) {
        EXPECT_TRUE(successor->running()) << "the process that took over the id was not signalled";
    }
}

TEST_F(QuitRequestTest, CancellingDuringTheWaitEndsItAtOnceWithoutTheTimeOutLine)
{
    InstallerTiming slow = fastTiming();
    // Far longer than the test may take, so only the cancellation can end the wait in time.
    slow.quitPollInterval = std::chrono::minutes(10);
    makeDelegate(slow).buildWindow();
    TestProcess stubborn(installCopy("Quillbox", bundleId_, {"--executable", "/bin/sleep"}),
                         {.arguments = {"600"}, .ignoreTerminate = true});
    markLog();
    bool cancelled = false;
    const std::set<std::string> ids{bundleId_};
    // Started by hand and not through startRequest(), because the test has to catch the
    // cancellation error that ends the request.
    task_ = platform::MainTask::start(
        [this, ids, &cancelled](platform::CancellationToken token) -> QCoro::Task<void> {
            try {
                co_await delegate->requestQuillboxQuit(ids, token);
            } catch (const platform::CancellationError&) {
                cancelled = true;
            }
        });
    ASSERT_TRUE(waitForAlert("prompt.ready_title"));
    answer(Qt::Key_Return);
    // The three lines are the status, the request count and the one send; after them the request
    // has only the wait left.
    ASSERT_TRUE(spinUntil([&] { return newMessages().size() == 3; }));  // asleep in the first poll

    task_.cancel();
    ASSERT_TRUE(spinUntil([&] { return cancelled; }, std::chrono::seconds(30))) << "not after the interval";
    // The list must match exactly, so a time-out or success line after the send would fail here.
    EXPECT_THAT(newMessages(), ElementsAre("Status: " + text("status.waiting_quit"),
                                           "Requesting Quillbox to quit before installation: processes=1",
                                           sent(stubborn.pid(), true)));
}

// The whole attempt up to the quit sheet, with a copy at the destination that
// ignores SIGTERM: only a quit request sent by mistake would end it.
using QuitSheetTerminationTest = InstallerWindowTest;

TEST_F(QuitSheetTerminationTest, ATerminationRequestEndsTheSheetCancelsTheAttemptAndQuits)
{
    struct Case {
        const char* name;
        bool systemQuitEvent;
    };
    // Both ways of ending the installer run through the same steps; the quit event only adds a log
    // line of its own at the front.
    for (const Case c : {Case{"system quit event", true}, Case{"window close request", false}}) {
        SCOPED_TRACE(c.name);
        publishRelease();
        // Clears the destination of the previous round's copy before a new one is installed and
        // started there.
        removeTree(recordedApp());
        TestProcess stubborn(
            installSampleApp(recordedApp(), quillboxBundleId(), {"--executable", "/bin/sleep"}),
            {.arguments = {"600"}, .ignoreTerminate = true});
        // Requests and exits are counted per round, so what the first round left behind must not
        // reach the second.
        server->clearRequests();
        exits = 0;
        auto& d = launch();
        ASSERT_TRUE(waitForAlert("prompt.replace_title"));
        // The copy at the destination brings up the replacement question first; accepting it leads
        // on to the quit sheet.
        answer(Qt::Key_Return);
        ASSERT_TRUE(waitForAlert("prompt.ready_title"));
        EXPECT_EQ(d.phase, InstallationPhase::waitingForQuit);
        // Taken with the quit sheet already open, so the comparison below starts at the
        // termination request.
        const std::size_t before = logMessages().size();

        if (c.systemQuitEvent)
            ASSERT_EQ(kill(getpid(), SIGTERM), 0);  // the listener turns it into the quit event
        else
            requestWindowClose();
        ASSERT_TRUE(spinUntil([&] { return exits == 1; })) << "the installer quits";
        EXPECT_FALSE(shownAlert());
        EXPECT_FALSE(d.installationTask.isValid()) << "the attempt has ended";

        const auto all = logMessages();
        std::vector<std::string> after(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        std::vector<std::string> expected{"Termination requested while an installer prompt was open",
                                          "Status: " + text("status.canceling"),
                                          "Telemetry event=quillbox_downloader_result transport=OK code=0",
                                          "Installation canceled while waiting for Quillbox to quit"};
        if (c.systemQuitEvent) expected.insert(expected.begin(), "System Quit event received");
        ASSERT_GE(after.size(), expected.size());
        // Only the beginning is compared, since the shutdown may log further lines after the
        // cancellation.
        EXPECT_EQ(std::vector<std::string>(after.begin(),
                                           after.begin() + static_cast<std::ptrdiff_t>(expected.size())),
                  expected);
        for (const auto& line : after) EXPECT_EQ(line.find("Quit request sent"), std::string::npos) << line;
        const auto results = resultEvents();
        ASSERT_EQ(results.size(), 1u);
        EXPECT_NE(results[0].dump().find("\"cancelled\""), std::string::npos) << results[0].dump();
        EXPECT_TRUE(stubborn.running()) << "a declined sheet sends no quit request";
        // Ends this round's delegate before the next launch, and while the process it was asking
        // about still exists.
        delegate.reset();
    }
}

}  // namespace
}  // namespace qb::test
