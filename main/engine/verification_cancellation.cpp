#include "engine/verification_cancellation.h"

#include <thread>

#include "engine/widgets_prevention.h"
#include "platform/cancellation_error.h"
#include "platform/worker.h"

void VerificationCancellation::check() const
{
    bool canceled;
    {
        std::lock_guard guard(lock_);
        canceled = canceled_;
    }
    if (canceled) throw platform::CancellationError();
}

void VerificationCancellation::attach(const std::shared_ptr<platform::ChildProcess>& process)
{
    {
        std::lock_guard guard(lock_);
        if (!canceled_) {
            activeProcess_ = process;
            return;
        }
    }
    // The same forced kill as cancel(): a child that ignores SIGTERM must not
    // keep the attempt waiting for ever.
    stop(process);
    throw platform::CancellationError();
}

void VerificationCancellation::finish(const std::shared_ptr<platform::ChildProcess>& process)
{
    std::lock_guard guard(lock_);
    if (activeProcess_ == process) activeProcess_.reset();
}

void VerificationCancellation::cancel()
{
    std::shared_ptr<platform::ChildProcess> process;
    {
        std::lock_guard guard(lock_);
        canceled_ = true;
        process = activeProcess_;
    }
    if (process) stop(process);
}

void VerificationCancellation::stop(const std::shared_ptr<platform::ChildProcess>& process) const
{
    if (!process->isRunning()) return;
    process->terminate();
    // The kill goes through the child's pidfd, so it can only reach this child.
    platform::startDetachedWorker(
        [process, delay = killDelay_] {
            std::this_thread::sleep_for(delay);
            if (process->isRunning()) process->kill();
        },
        platform::Priority::userInitiated);
}
