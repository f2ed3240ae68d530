#pragma once

#include <qcoro/qcorotask.h>

#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "platform/cancellation_token.h"

namespace platform {

namespace detail {
struct MainTaskState;
}

// A coroutine confined to the main thread, with a cancellation flag of its
// own. The body receives the task's token and passes it on to whatever it
// awaits; cancelling the task only sets that flag and runs its handlers, the
// body stops at its next checkpoint. Copies are handles to the same task.
class MainTask {
public:
    MainTask() = default;  // no task

    // Starts `body(token)` at once on the calling (main) thread; it runs up to
    // its first suspension before start returns. `body` is a callable taking a
    // CancellationToken and returning QCoro::Task<void>; it is kept alive until
    // the coroutine has finished, so a lambda's captures stay valid.
    template <typename Body>
    static MainTask start(Body body)
    {
        MainTask task(makeState());
        run(task.state_, std::move(body), false);
        return task;
    }

    // Starts `body(token)` on a later turn of the main loop: the handle exists
    // (and can be stored or cancelled) before any of the body runs. A task
    // cancelled before its start still runs its body, with a cancelled token.
    template <typename Body>
    static MainTask schedule(Body body)
    {
        MainTask task(makeState());
        run(task.state_, std::move(body), true);
        return task;
    }

    // isRunning, error, onFinished and finished are for the main thread.
    bool isValid() const { return state_ != nullptr; }
    bool isRunning() const;
    bool isCancelled() const;
    CancellationToken token() const;
    // Callable from any thread; handlers registered on the token run here.
    void cancel() const;
    // What the body threw, if anything (a well-behaved body handles its errors).
    std::exception_ptr error() const;
    // Runs `handler` on the main thread once the body has ended; at once when
    // it has already ended.
    void onFinished(std::function<void()> handler) const;
    // Completes once the body has ended (never throws).
    QCoro::Task<void> finished() const;

    friend bool operator==(const MainTask& a, const MainTask& b) { return a.state_ == b.state_; }

private:
    explicit MainTask(std::shared_ptr<detail::MainTaskState> state) : state_(std::move(state)) {}

    static std::shared_ptr<detail::MainTaskState> makeState();
    static CancellationToken tokenOf(const detail::MainTaskState& state);
    static void finish(detail::MainTaskState& state, std::exception_ptr error);
    // Completes on a later turn of the main loop.
    static QCoro::Task<void> nextTurn();

    template <typename Body>
    static QCoro::Task<void> run(std::shared_ptr<detail::MainTaskState> state, Body body, bool deferred)
    {
        static_assert(std::is_invocable_r_v<QCoro::Task<void>, Body&, CancellationToken>,
                      "a MainTask body takes a CancellationToken and returns QCoro::Task<void>");
        if (deferred) co_await nextTurn();
        std::exception_ptr error;
        try {
            co_await body(tokenOf(*state));
        } catch (...) {
            error = std::current_exception();
        }
        finish(*state, std::move(error));
    }

    std::shared_ptr<detail::MainTaskState> state_;
};

}  // namespace platform
