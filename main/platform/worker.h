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

// GCC 12 destroys a closure or other aggregate temporary twice when it is
// made inside a co_await expression (`co_await runOnWorker([copy] {...}, ...)`
// with a capture that needs destroying). Such work must be named in a
// statement of its own and passed as an lvalue, which is copied; work without
// such state (references, `this`, plain values) may be written in place. The
// same holds for any coroutine argument: name aggregates and lambdas first.
template <typename Work>
concept SafelyAwaitedArgument =
    std::is_lvalue_reference_v<Work> || std::is_trivially_destructible_v<std::remove_cvref_t<Work>>;

namespace detail {

template <typename T>
QCoro::Task<T> awaitContinuation(Continuation<T> done)
{
    co_return co_await done;
}

}  // namespace detail

// Runs `work` on a detached background thread and lets the calling coroutine
// (on the main thread) wait for it without blocking. The work inherits no
// cancellation: cancelling the caller neither stops the work nor ends the wait,
// so its value or error is always delivered, back on the main thread.
template <typename Work>
auto runOnWorker(Work&& work, Priority priority) -> QCoro::Task<std::invoke_result_t<std::decay_t<Work>&>>
{
    static_assert(SafelyAwaitedArgument<Work>,
                  "name work that owns state in a statement of its own and pass it as an lvalue: GCC 12 "
                  "destroys such a temporary twice inside co_await");
    using Result = std::invoke_result_t<std::decay_t<Work>&>;
    Continuation<Result> done;
    startDetachedWorker(
        [done, work = std::decay_t<Work>(std::forward<Work>(work))]() mutable {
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
    return detail::awaitContinuation(std::move(done));
}

}  // namespace platform
