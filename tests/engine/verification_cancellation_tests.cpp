/*
 * Cancels real child processes and tells from the signal that ended each one how far the stop had
 * to go. SIGTERM means the first request was enough; SIGKILL means the handle's delay, 100 ms
 * here, ran out first. Children that must survive are checked with isRunning and then killed by
 * the test itself.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "engine/verification_cancellation.h"
#include "platform/cancellation_error.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ChildProcess;

// A child that ignores SIGTERM, returned once its trap is in place.
std::shared_ptr<ChildProcess> stubbornChild(const std::string& name)
{
    const fs::path marker = fs::path(std::getenv("HOME")) / name;
    // A marker from an earlier run would end the wait below before the new child has set its trap.
    fs::remove(marker);
    auto child = ChildProcess::launch(
        "/bin/sh", {"-c", "trap '' TERM; : > \"$1\"; while :; do sleep 0.05; done", "sh", marker.string()});
    while (!fs::exists(marker)) std::this_thread::sleep_for(5ms);
    return child;
}

// The child's end, or nothing when it has not ended within `limit`.
std::optional<ChildProcess::Termination> endWithin(const std::shared_ptr<ChildProcess>& child,
                                                   std::chrono::seconds limit)
{
    // Reading comes before waiting, so a child blocked on a full output pipe can still reach its
    // end.
    auto ended = std::async(std::launch::async, [child] {
        child->readOutput();
        return child->wait();
    });
    if (ended.wait_for(limit) != std::future_status::ready) {
        // The future of std::async blocks in its destructor until the task is done, so without the
        // kill a timeout could not be returned.
        child->kill();  // do not leave the test process hanging
        ended.wait();
        return std::nullopt;
    }
    return ended.get();
}

TEST(VerificationCancellation, AttachOnACancelledHandleAlsoKillsAChildIgnoringSigterm)
{
    VerificationCancellation cancellation(100ms);
    cancellation.cancel();
    EXPECT_THROW(cancellation.check(), platform::CancellationError);
    auto child = stubbornChild("attach-after-cancel");
    EXPECT_THROW(cancellation.attach(child), platform::CancellationError);
    // The child ignores SIGTERM, so this ending shows that attach started the full stop although
    // it threw.
    EXPECT_EQ(endWithin(child, 60s), (ChildProcess::Termination{SIGKILL, true}));
}

TEST(VerificationCancellation, FinishWithAnotherProcessKeepsTheAttachedOne)
{
    VerificationCancellation cancellation(100ms);
    auto attached = ChildProcess::launch("/bin/sleep", {"30"});
    auto other = ChildProcess::launch("/bin/sleep", {"30"});
    cancellation.attach(attached);
    cancellation.finish(other);
    cancellation.cancel();
    EXPECT_EQ(endWithin(attached, 60s), (ChildProcess::Termination{SIGTERM, true}));
    EXPECT_TRUE(other->isRunning());
    other->kill();
    other->wait();
}

TEST(VerificationCancellation, FinishedProcessIsNoLongerSignalledAndCancelRepeats)
{
    VerificationCancellation cancellation(100ms);
    auto finished = ChildProcess::launch("/bin/sleep", {"30"});
    cancellation.attach(finished);
    cancellation.finish(finished);
    cancellation.cancel();
    cancellation.cancel();
    // Twice the handle's delay, so a late SIGKILL would have landed by now as well.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(finished->isRunning());
    finished->kill();
    finished->wait();
    EXPECT_THROW(cancellation.check(), platform::CancellationError);
}

}  // namespace
