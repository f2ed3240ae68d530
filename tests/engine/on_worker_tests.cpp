/*
 * Awaits each worker form inside a main task and compares the nice value seen by the work with the
 * test thread's. Results come back through captured locals, which are read only once
 * runUntilFinished returns.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QThread>

#include "engine/on_worker.h"
#include "foundation/install_failure.h"
#include "platform/main_task.h"

namespace {

// On Linux, PRIO_PROCESS with a thread id gives that one thread's nice value, where a larger
// number means a lower priority.
int niceOfThisThread() { return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())); }

void runUntilFinished(const platform::MainTask& task)
{
    while (task.isRunning()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

TEST(OnWorker, ThrowingFormRunsAtUserPriorityAndRethrowsUnchanged)
{
    const int mainNice = niceOfThisThread();
    // Nice values lie between -20 and 19, so -100 shows that the work never ran.
    int workNice = -100;
    std::string error;
    int value = 0;
    auto task = platform::MainTask::start([&](platform::CancellationToken) -> QCoro::Task<void> {
        value = co_await InstallerEngine::onWorker([&] {
            workNice = niceOfThisThread();
            return 7;
        });
        try {
            co_await InstallerEngine::onWorker([] { throw InstallFailure::message("no space"); });
        } catch (const InstallFailure& failure) {
            error = failure.what();
        }
    });
    runUntilFinished(task);
    EXPECT_EQ(value, 7);
    EXPECT_EQ(workNice, mainNice);
    EXPECT_EQ(error, "no space");
}

TEST(OnWorker, UtilityFormRunsCleanUpsAtUtilityPriorityOffTheMainThread)
{
    const int mainNice = niceOfThisThread();
    int workNice = -100;
    // Starts true so that work which never ran fails the check.
    bool onMain = true;
    auto task = platform::MainTask::start([&](platform::CancellationToken) -> QCoro::Task<void> {
        co_await InstallerEngine::onUtilityWorker([&]() noexcept {
            workNice = niceOfThisThread();
            onMain = QThread::currentThread() == QCoreApplication::instance()->thread();
        });
    });
    runUntilFinished(task);
    EXPECT_FALSE(onMain);
    EXPECT_GT(workNice, mainNice);
}

}  // namespace
