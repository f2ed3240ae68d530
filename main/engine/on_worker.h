#pragma once

#include <qcoro/qcorotask.h>

#include <type_traits>
#include <utility>

#include "platform/worker.h"

namespace InstallerEngine {

// Hands blocking work to a detached background worker; the calling coroutine
// waits without blocking the main thread. Cancelling the caller neither stops
// the work nor ends the wait, so clean-ups always finish and a result is never
// lost; a running verification is stopped through its VerificationCancellation.
// Work that owns state is passed as a named lvalue (see
// platform::SafelyAwaitedArgument).

// The priority is chosen at the call: onWorker for the pipeline's own work
// (user-initiated), onUtilityWorker for clean-ups.

// A clean-up: a noexcept callable that returns nothing.
template <typename Work>
concept CleanUpWork = std::is_nothrow_invocable_v < std::decay_t<Work>
& > &&std::is_void_v<std::invoke_result_t<std::decay_t<Work>&>>;

// Runs at user-initiated priority; the work's value or error comes back unchanged.
template <typename Work>
auto onWorker(Work&& work) -> QCoro::Task<std::invoke_result_t<std::decay_t<Work>&>>
{
    return platform::runOnWorker(std::forward<Work>(work), platform::Priority::userInitiated);
}

// Runs a clean-up at utility priority; it cannot fail.
template <typename Work>
requires CleanUpWork<Work> QCoro::Task<void> onUtilityWorker(Work&& work)
{
    return platform::runOnWorker(std::forward<Work>(work), platform::Priority::utility);
}

}  // namespace InstallerEngine
