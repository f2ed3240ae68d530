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
//
// Work that may throw (or return a value) runs at user-initiated priority and
// its value or error comes back unchanged.
template <typename Work>
requires(!(std::is_nothrow_invocable_v<Work&> &&
           std::is_void_v<std::invoke_result_t<Work&>>)) auto onWorker(Work work)
    -> QCoro::Task<std::invoke_result_t<Work&>>
{
    return platform::runOnWorker(std::move(work), platform::Priority::userInitiated);
}

// Work that cannot fail and returns nothing (a noexcept callable: the
// clean-ups) runs at utility priority.
template <typename Work>
requires(std::is_nothrow_invocable_v<Work&>&& std::is_void_v<std::invoke_result_t<Work&>>)
    QCoro::Task<void> onWorker(Work work)
{
    return platform::runOnWorker(std::move(work), platform::Priority::utility);
}

}  // namespace InstallerEngine
