#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "platform/child_process.h"

// How long a verification child that was asked to terminate may take before
// it is killed.
inline constexpr std::chrono::milliseconds kVerificationKillDelay{2000};

// The cancellation handle of one verification step and of the child process
// that the step runs. The main thread (or whatever thread cancels the attempt)
// calls cancel() while the step's worker calls check, attach and finish; the
// lock guards only the two fields, and signals are sent after releasing it.
class VerificationCancellation {
public:
    explicit VerificationCancellation(std::chrono::milliseconds killDelay = kVerificationKillDelay)
        : killDelay_(killDelay)
    {
    }
    VerificationCancellation(const VerificationCancellation&) = delete;
    VerificationCancellation& operator=(const VerificationCancellation&) = delete;

    // Throws platform::CancellationError once cancelled.
    void check() const;
    // Makes `process` the running child. On a cancelled handle the child is
    // asked to terminate, killed killDelay later if it still runs, and
    // CancellationError is thrown.
    void attach(const std::shared_ptr<platform::ChildProcess>& process);
    // Forgets `process` if it is the attached child.
    void finish(const std::shared_ptr<platform::ChildProcess>& process);
    // Sets the flag for good; a running child gets SIGTERM now and SIGKILL
    // killDelay later if it is still running. Safe on any thread, any number
    // of times.
    void cancel();

private:
    void stop(const std::shared_ptr<platform::ChildProcess>& process) const;

    const std::chrono::milliseconds killDelay_;
    mutable std::mutex lock_;
    bool canceled_ = false;
    std::shared_ptr<platform::ChildProcess> activeProcess_;
};
