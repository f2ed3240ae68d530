/*
 * Carries a one-way cancel signal from a source to its tokens through a shared state. A token can
 * poll it, throw on it or register a handler; cancel runs the handlers one at a time on its own
 * thread, in order of registration. Ending a registration removes the handler or waits for its run
 * on another thread, so what a handler uses must outlive its registration.
 */
#include "platform/cancellation_token.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/cancellation_error.h"

namespace platform {
namespace detail {

// cancelled_ turns true once and never goes back; from then on add stores nothing and handlers_
// only shrinks.
class CancellationState {
public:
    bool isCancelled() const
    {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    // Returns 0 when already cancelled; the caller then runs the handler itself.
    std::uint64_t add(std::function<void()>& handler)
    {
        std::lock_guard lock(mutex_);
        // The test and the insertion share one lock, so cancel cannot slip between them and miss a
        // handler. On refusal the handler has not been moved from, and the caller can still run
        // it.
        if (cancelled_) return 0;
        // Ids start at 1, which leaves 0 free to mean no handler.
        const std::uint64_t id = ++lastId_;
        handlers_.emplace(id, std::move(handler));
        return id;
    }

    void remove(std::uint64_t id)
    {
        // A queued handler is erased and will not run; one running on another thread is waited
        // for; a finished one needs nothing. The caller must not hold a lock that the running
        // handler needs, or both would wait forever.
        std::unique_lock lock(mutex_);
        if (handlers_.erase(id) > 0) return;
        // A handler that unregisters itself from inside its own run must not wait for itself.
        if (runningId_ == id && runningThread_ != std::this_thread::get_id())
            finished_.wait(lock, [&] { return runningId_ != id; });
    }

    void cancel()
    {
        std::unique_lock lock(mutex_);
        // A second call returns at once, even while the first is still running handlers.
        if (cancelled_) return;
        cancelled_ = true;
        runningThread_ = std::this_thread::get_id();
        while (!handlers_.empty()) {
            // Extracting keeps the handler alive outside the map while the lock is open. Each
            // round starts from begin() again because other threads may remove entries meanwhile.
            auto node = handlers_.extract(handlers_.begin());
            runningId_ = node.key();
            // The mutex is not recursive, so a handler that polls the token or resets a
            // registration would deadlock if it stayed locked.
            lock.unlock();
            // A throwing handler would leave the canceller in an unknown state.
            [&]() noexcept { node.mapped()(); }();
            lock.lock();
            runningId_ = 0;
            finished_.notify_all();
        }
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable finished_;
    bool cancelled_ = false;
    std::uint64_t lastId_ = 0;
    std::map<std::uint64_t, std::function<void()>> handlers_;
    std::uint64_t runningId_ = 0;
    std::thread::id runningThread_;
};

}  // namespace detail

CancellationRegistration::CancellationRegistration(std::shared_ptr<detail::CancellationState> state,
                                                   std::uint64_t id)
    : state_(std::move(state)), id_(id)
{
}

CancellationRegistration::~CancellationRegistration() { reset(); }

// The source is left with id 0, so only one of the two objects removes the handler.
CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0))
{
}

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept
{
    if (this != &other) {
        // The handler held so far is unregistered first, which may wait for its run to end.
        reset();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void CancellationRegistration::reset()
{
    if (state_ && id_ != 0) state_->remove(id_);
    state_.reset();
    id_ = 0;
}

CancellationToken::CancellationToken(std::shared_ptr<detail::CancellationState> state)
    : state_(std::move(state))
{
}

bool CancellationToken::isCancelled() const { return state_ && state_->isCancelled(); }

void CancellationToken::checkCancellation() const
{
    if (isCancelled()) throw CancellationError();
}

CancellationRegistration CancellationToken::onCancel(std::function<void()> handler) const
{
    // A token without a state can never be cancelled, so the handler is dropped.
    if (!state_) return {};
    const std::uint64_t id = state_->add(handler);
    if (id == 0) {
        // Runs on the registering thread before onCancel returns. An exception from it reaches the
        // caller here, whereas inside cancel it would end the program.
        handler();
        return {};
    }
    return CancellationRegistration(state_, id);
}

CancellationSource::CancellationSource() : state_(std::make_shared<detail::CancellationState>()) {}

CancellationToken CancellationSource::token() const { return CancellationToken(state_); }

bool CancellationSource::isCancelled() const { return state_->isCancelled(); }

void CancellationSource::cancel() const { state_->cancel(); }

}  // namespace platform
