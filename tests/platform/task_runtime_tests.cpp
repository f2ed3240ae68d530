/*
 * Checks coroutine tasks that live on Qt's main thread: continuations resumed from other threads,
 * work on worker threads, sleeps, cancellation and the life of a task. A typical test starts a
 * task whose body stores what it sees in local variables, acts on it from outside, then spins the
 * event loop until the task ends and compares the variables. The bodies capture those locals by
 * reference, so a test has to wait for its task before it returns. Gates and atomic flags fix the
 * order of events where timing would otherwise decide it.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "platform/task_runtime.h"

using namespace std::chrono_literals;

namespace {

// Spins the main loop until `task` has ended.
void runUntilFinished(const platform::MainTask& task)
{
    // Must be entered on the main thread, as the task goes on through that thread's events.
    QEventLoop loop;
    // Registered before the check below. A quit() before exec() has no effect, so exec() must not
    // be entered for a task that has already ended, or it would not return.
    task.onFinished([&loop] { loop.quit(); });
    if (task.isRunning()) loop.exec();
}

// Needs a QCoreApplication to exist; its thread counts as the main thread.
bool onMainThread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

TEST(Continuation, ResumedFromAnotherThreadContinuesOnTheMainThread)
{
    platform::Continuation<int> answer;
    int received = 0;
    bool resumedOnMain = false;
    auto task = platform::MainTask::start([&](platform::CancellationToken) -> QCoro::Task<void> {
        received = co_await answer;
        resumedOnMain = onMainThread();
    });
    // The lambda holds a copy of the continuation, and resuming the copy wakes the body that
    // awaits the original. The main thread sits in join() meanwhile, so the body can go on only
    // once the event loop runs.
    std::thread([answer] {
        EXPECT_TRUE(answer.resume(42));
        EXPECT_FALSE(answer.resume(7));  // one-shot: later results are dropped
    }).join();
    runUntilFinished(task);
    EXPECT_EQ(received, 42);
    EXPECT_TRUE(resumedOnMain);
}

TEST(Continuation, ContinuesAfterTheWorkThatTheResumingThreadPostedBefore)
{
    // Progress posted by a transfer is applied before the awaiting step goes on.
    platform::Continuation<> done;
    std::vector<int> applied;
    std::size_t appliedWhenResumed = 0;
    auto task = platform::MainTask::start([&](platform::CancellationToken) -> QCoro::Task<void> {
        co_await done;
        // Records how many posts had been applied at the moment the body went on. Reading the size
        // after the task has ended would not show the order.
        appliedWhenResumed = applied.size();
    });
    std::thread([&applied, done] {
        // Posts and resume() come from one thread, so the resumption has to queue behind all 100
        // posts and the posts have to keep their order.
        for (int i = 0; i < 100; ++i) platform::postToMainThread([&applied, i] { applied.push_back(i); });
        done.resume();
    }).join();
    runUntilFinished(task);
    EXPECT_EQ(appliedWhenResumed, 100u);
    EXPECT_TRUE(std::is_sorted(applied.begin(), applied.end()));
}

TEST(Continuation, DeliversAnErrorAndAResultThatCameBeforeTheAwait)
{
    platform::Continuation<> failed;
    // Both continuations get their outcome before anything awaits them, so they have to store it.
    // An error uses up the single result too, which is why the resume() after it returns false.
    failed.resumeThrowing(std::runtime_error("boom"));
    EXPECT_FALSE(failed.resume());
    platform::Continuation<std::string> early;
    early.resume(std::string("ready"));

    std::string caught, value;
    auto task = platform::MainTask::start([&](platform::CancellationToken) -> QCoro::Task<void> {
        value = co_await early;
        try {
            // The stored exception is thrown here, out of the co_await.
            co_await failed;
        } catch (const std::runtime_error& error) {
            caught = error.what();
        }
    });
    runUntilFinished(task);
    EXPECT_EQ(value, "ready");
    EXPECT_EQ(caught, "boom");
}

TEST(RunOnWorker, RunsOffTheMainThreadAndResumesOnIt)
{
    // Both flags start opposite to the expected values, so a body or work that never ran fails the
    // test.
    bool workOnMain = true, resumedOnMain = false;
    int value = 0;
    std::string error;
    auto task = platform::MainTask::start([&](platform::CancellationToken) -> QCoro::Task<void> {
        value = co_await platform::runOnWorker(
            [&] {
                workOnMain = onMainThread();
                return 5;
            },
            platform::Priority::userInitiated);
        try {
            // The exception leaves the work on the worker thread and is thrown again at this
            // co_await in the caller.
            co_await platform::runOnWorker([] { throw std::invalid_argument("bad"); },
                                           platform::Priority::utility);
        } catch (const std::invalid_argument& e) {
            error = e.what();
        }
        // Read after the failed work, so the return to the main thread is checked on the error
        // path.
        resumedOnMain = onMainThread();
    });
    runUntilFinished(task);
    EXPECT_FALSE(workOnMain);
    EXPECT_TRUE(resumedOnMain);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(error, "bad");  // the worker's own error type, unchanged
}

// Temporaries that own state are refused (GCC 12 would destroy them twice).
static_assert(platform::SafelyAwaitedArgument<std::function<void()>&>);
static_assert(!platform::SafelyAwaitedArgument<std::function<void()>>);
// A closure without captures owns nothing, so it may be passed as a temporary.
static_assert(platform::SafelyAwaitedArgument<decltype([] {})>);

TEST(RunOnWorker, WorkOutlivesTheCancellationOfItsCallerAndDeliversItsResult)
{
    std::promise<void> release;
    // The work keeps its own copy of the future, which a plain std::future would not allow.
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> workStarted = false;
    std::optional<int> delivered;
    bool cancelledMeanwhile = false;
    auto task = platform::MainTask::start([&](platform::CancellationToken token) -> QCoro::Task<void> {
        // Named instead of passed as a temporary: its copy of the shared future owns state, and
        // such temporaries are refused.
        auto work = [&, released] {
            workStarted = true;
            released.wait();
            return 11;
        };
        delivered = co_await platform::runOnWorker(work, platform::Priority::utility);
        cancelledMeanwhile = token.isCancelled();
    });
    while (!workStarted) std::this_thread::yield();
    // Cancelled only after the work has started, so the cancellation meets work that is already
    // running and blocked on the promise.
    task.cancel();
    // Gives the main thread a chance to handle whatever the cancellation queued; the task must
    // still be waiting after that.
    QCoreApplication::processEvents();
    EXPECT_TRUE(task.isRunning());  // the caller still waits for the work
    release.set_value();
    runUntilFinished(task);
    EXPECT_EQ(delivered, 11);
    EXPECT_TRUE(cancelledMeanwhile);
}

TEST(Sleep, EndsAfterItsDurationAndAtOnceWhenCancelled)
{
    bool slept = false;
    auto plain = platform::MainTask::start([&](platform::CancellationToken token) -> QCoro::Task<void> {
        co_await platform::sleep(10ms, token);
        slept = true;
    });
    runUntilFinished(plain);
    EXPECT_TRUE(slept);

    bool cancelled = false;
    // The sleep would take 60 s and the limit is 30 s, so only the cancellation can end it in
    // time, even on a slow machine.
    const auto started = std::chrono::steady_clock::now();
    auto sleeper = platform::MainTask::start([&](platform::CancellationToken token) -> QCoro::Task<void> {
        try {
            co_await platform::sleep(60s, token);
        } catch (const platform::CancellationError&) {
            cancelled = true;
        }
    });
    // Cancelled from another thread while the sleep is under way.
    std::thread canceller([sleeper] {
        std::this_thread::sleep_for(20ms);
        sleeper.cancel();
    });
    runUntilFinished(sleeper);
    // A std::thread has to be joined before it is destroyed, or the program terminates.
    canceller.join();
    EXPECT_TRUE(cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(Sleep, AlreadyCancelledTaskThrowsWithoutSleeping)
{
    std::string what;
    platform::Continuation<> gate;
    auto task = platform::MainTask::start([&](platform::CancellationToken token) -> QCoro::Task<void> {
        // The gate holds the body back until cancel() has been called, so sleep() is handed a
        // token that is already cancelled.
        co_await gate;
        try {
            co_await platform::sleep(60s, token);
        } catch (const platform::CancellationError& error) {
            what = error.what();
        }
    });
    task.cancel();
    gate.resume();
    runUntilFinished(task);
    EXPECT_EQ(what, "The operation was cancelled.");
}

TEST(CancellationToken, HandlersRunOnTheCancellingThreadOrAtOnce)
{
    platform::CancellationSource source;
    const platform::CancellationToken token = source.token();
    std::thread::id handlerThread;
    int removedRuns = 0;
    // The handler stays registered as long as the returned object lives, so it has to be kept in a
    // variable.
    auto registration = token.onCancel([&] { handlerThread = std::this_thread::get_id(); });
    {
        // Unregistered at the end of this block, before the cancellation, so its handler must not
        // run.
        auto removed = token.onCancel([&] { ++removedRuns; });
    }
    std::thread canceller([&] { source.cancel(); });
    // Read before join(), after which the thread object no longer has the id.
    const std::thread::id cancellerId = canceller.get_id();
    canceller.join();
    EXPECT_EQ(handlerThread, cancellerId);
    EXPECT_EQ(removedRuns, 0);
    EXPECT_THROW(token.checkCancellation(), platform::CancellationError);

    bool ranAtOnce = false;
    // The source is already cancelled, so the handler runs inside this call, on the calling
    // thread.
    auto late = token.onCancel([&] { ranAtOnce = true; });
    EXPECT_TRUE(ranAtOnce);
    source.cancel();  // a second cancel runs nothing again
    // A token without a source reads as not cancelled.
    EXPECT_FALSE(platform::CancellationToken().isCancelled());
}

TEST(CancellationToken, UnregisteringWaitsForARunningHandler)
{
    platform::CancellationSource source;
    std::atomic<bool> entered = false, done = false;
    auto registration = source.token().onCancel([&] {
        entered = true;
        // Keeps the handler busy long enough for reset() to be called while it runs.
        std::this_thread::sleep_for(100ms);
        done = true;
    });
    std::thread canceller([&] { source.cancel(); });
    while (!entered) std::this_thread::yield();
    // The handler has been entered by now, so reset() can't simply drop it. It has to block until
    // the handler returns, which shows in done being true.
    registration.reset();
    EXPECT_TRUE(done);  // whatever the handler used may be destroyed now
    canceller.join();
}

TEST(MainTask, ReportsItsStateAndWhatItsBodyThrew)
{
    platform::Continuation<> gate;
    auto task = platform::MainTask::start([gate](platform::CancellationToken token) -> QCoro::Task<void> {
        co_await gate;
        // Cancelling doesn't end the body by itself; the body ends by throwing here, once the gate
        // has opened.
        token.checkCancellation();
    });
    EXPECT_TRUE(task.isRunning());
    bool finishedSeen = false;
    auto waiter = platform::MainTask::start([&](platform::CancellationToken) -> QCoro::Task<void> {
        // Returns normally although the awaited task ended with an exception. The exception is
        // left in error().
        co_await task.finished();
        finishedSeen = true;
    });
    task.cancel();
    EXPECT_TRUE(task.isCancelled());
    gate.resume();
    runUntilFinished(waiter);
    EXPECT_TRUE(finishedSeen);
    EXPECT_FALSE(task.isRunning());
    // The exception that ended the body is kept and can still be thrown after the task has
    // finished.
    EXPECT_THROW(std::rethrow_exception(task.error()), platform::CancellationError);
}

// A scheduled task's body runs only once the handle is back with its
// starter, even when it ends without ever suspending; a task cancelled
// before its start still runs, with the token cancelled.
TEST(MainTask, ScheduledBodyStartsAfterTheHandleIsStored)
{
    platform::MainTask stored;
    bool sawItsHandle = false;
    bool sawCancelled = false;
    stored = platform::MainTask::schedule([&](platform::CancellationToken token) -> QCoro::Task<void> {
        // The body reads the outer variable, which is assigned after schedule() has returned. Had
        // the body run inside schedule(), the handle would still be empty here.
        sawItsHandle = stored.isValid() && stored.isRunning();
        sawCancelled = token.isCancelled();
        co_return;
    });
    stored.cancel();
    // A scheduled task counts as running before its body has begun. The event loop hasn't run yet,
    // so the body has seen nothing so far.
    EXPECT_TRUE(stored.isRunning());
    EXPECT_FALSE(sawItsHandle);
    runUntilFinished(stored);
    EXPECT_TRUE(sawItsHandle);
    EXPECT_TRUE(sawCancelled);
}

}  // namespace
