/*
 * Holds the part of a task that does not depend on its body's type: one shared state per task,
 * which the handles read and the running coroutine updates. The body's end goes through finish,
 * which records the outcome and then calls the waiting handlers; finished() is such a handler,
 * resuming a continuation.
 */
#include "platform/main_task.h"

#include <vector>

#include "platform/continuation.h"
#include "platform/main_thread.h"

namespace platform {
namespace detail {

// Touched only on the main thread, except for the cancellation source, which
// is thread-safe.
struct MainTaskState {
    CancellationSource source;
    bool running = true;
    std::exception_ptr error;
    std::vector<std::function<void()>> finishedHandlers;
};

}  // namespace detail

std::shared_ptr<detail::MainTaskState> MainTask::makeState()
{
    Q_ASSERT(isMainThread());
    return std::make_shared<detail::MainTaskState>();
}

CancellationToken MainTask::tokenOf(const detail::MainTaskState& state) { return state.source.token(); }

void MainTask::finish(detail::MainTaskState& state, std::exception_ptr error)
{
    state.running = false;
    state.error = std::move(error);
    // running is already false, so a handler that registers another has it called at once and this
    // list does not change during the loop. Emptying the state's list also releases task handles
    // the handlers captured, which would otherwise keep the state alive in a cycle.
    auto handlers = std::move(state.finishedHandlers);
    for (auto& handler : handlers) handler();
}

QCoro::Task<void> MainTask::nextTurn()
{
    Continuation<> turn;
    // Queued, so on the main thread it cannot run before the co_await below has suspended.
    postToMainThread([turn] { turn.resume(); });
    co_await turn;
}

bool MainTask::isRunning() const { return state_ && state_->running; }

bool MainTask::isCancelled() const { return state_ && state_->source.isCancelled(); }

CancellationToken MainTask::token() const { return state_ ? state_->source.token() : CancellationToken(); }

void MainTask::cancel() const
{
    if (state_) state_->source.cancel();
}

std::exception_ptr MainTask::error() const { return state_ ? state_->error : nullptr; }

void MainTask::onFinished(std::function<void()> handler) const
{
    if (!state_ || !state_->running) {
        handler();
        return;
    }
    state_->finishedHandlers.push_back(std::move(handler));
}

QCoro::Task<void> MainTask::finished() const
{
    if (!isRunning()) co_return;
    Continuation<> done;
    onFinished([done] { done.resume(); });
    co_await done;
}

}  // namespace platform
