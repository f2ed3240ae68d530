#pragma once

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

#include "platform/continuation.h"

namespace platform {

// How urgently a worker's result is needed: user-initiated work runs at the
// normal scheduling priority, utility work (clean-ups, reports) at a lower one.
enum class Priority { userInitiated, utility };

// Runs `work` on a new detached background thread of the given priority.
void startDetachedWorker(std::function<void()> work, Priority priority);

// Runs `work` on a detached background thread and lets the calling coroutine
// (on the main thread) wait for it without blocking. The work inherits no
// cancellation: cancelling the caller neither stops the work nor ends the wait,
// so its value or error is always delivered, back on the main thread.
template <typename Work>
auto runOnWorker(Work work, Priority priority) -> QCoro::Task<std::invoke_result_t<Work&>>
{
    using Result = std::invoke_result_t<Work&>;
    Continuation<Result> done;
    startDetachedWorker(
        [done, work = std::move(work)]() mutable {
            try {
                if constexpr (std::is_void_v<Result>) {
                    work();
                    done.resume();
                } else {
                    done.resume(work());
                }
            } catch (...) {
                done.resumeThrowing(std::current_exception());
            }
        },
        priority);
    co_return co_await done;
}

}  // namespace platform
