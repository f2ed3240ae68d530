#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/main_thread.h"

namespace platform {

namespace detail {

template <typename T>
struct ContinuationValue {
    std::optional<T> value;
    T take() { return std::move(*value); }
};

template <>
struct ContinuationValue<void> {
    void take() {}
};

template <typename T>
struct ContinuationState {
    std::mutex mutex;
    bool resumed = false;  // a result has been handed over
    ContinuationValue<T> result;
    std::exception_ptr error;
    std::coroutine_handle<> waiter;

    // Hands the result to the waiter, if one is suspended, on the main thread.
    template <typename Store>
    bool complete(Store&& store)
    {
        std::coroutine_handle<> waiting;
        {
            std::lock_guard lock(mutex);
            if (resumed) return false;
            resumed = true;
            store(*this);
            waiting = std::exchange(waiter, nullptr);
        }
        if (waiting) postToMainThread([waiting] { waiting.resume(); });
        return true;
    }
};

}  // namespace detail

// A one-shot continuation: one coroutine on the main thread awaits it, and any
// thread resumes it once, with a value or an error. Later resumes are ignored
// (they return false). The awaiting coroutine always continues on the main
// thread: through the event loop when resumed from elsewhere or after it has
// suspended, at once when the result was already there. Copies share one state.
template <typename T = void>
class Continuation {
public:
    Continuation() : state_(std::make_shared<detail::ContinuationState<T>>()) {}

    template <typename U = T>
    requires(!std::is_void_v<U>) bool resume(U value) const
    {
        return state_->complete([&](auto& s) { s.result.value.emplace(std::move(value)); });
    }

    template <typename U = T>
    requires std::is_void_v<U>
    bool resume() const
    {
        return state_->complete([](auto&) {});
    }

    bool resumeThrowing(const std::exception_ptr& error) const
    {
        return state_->complete([&](auto& s) { s.error = error; });
    }

    template <typename E>
    requires(!std::is_same_v<E, std::exception_ptr>) bool resumeThrowing(E error) const
    {
        return resumeThrowing(std::make_exception_ptr(std::move(error)));
    }

    // Awaited once, by a coroutine on the main thread.
    auto operator co_await() const noexcept
    {
        struct Awaiter {
            std::shared_ptr<detail::ContinuationState<T>> state;

            bool await_ready() const noexcept
            {
                std::lock_guard lock(state->mutex);
                return state->resumed;
            }
            bool await_suspend(std::coroutine_handle<> handle) const noexcept
            {
                std::lock_guard lock(state->mutex);
                if (state->resumed) return false;
                state->waiter = handle;
                return true;
            }
            T await_resume() const
            {
                std::lock_guard lock(state->mutex);
                if (state->error) std::rethrow_exception(state->error);
                return state->result.take();
            }
        };
        return Awaiter{state_};
    }

private:
    std::shared_ptr<detail::ContinuationState<T>> state_;
};

}  // namespace platform
