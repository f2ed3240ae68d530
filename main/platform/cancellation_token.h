#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace platform {

namespace detail {
class CancellationState;
}

// Keeps a cancellation handler registered for as long as it lives. Destroying
// it unregisters the handler; when the handler is running on another thread at
// that moment, the destructor waits until it has returned, so whatever the
// handler touches may be destroyed right afterwards.
class CancellationRegistration {
public:
    CancellationRegistration() = default;
    ~CancellationRegistration();
    CancellationRegistration(CancellationRegistration&& other) noexcept;
    CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
    CancellationRegistration(const CancellationRegistration&) = delete;
    CancellationRegistration& operator=(const CancellationRegistration&) = delete;

    void reset();

private:
    friend class CancellationToken;
    CancellationRegistration(std::shared_ptr<detail::CancellationState> state, std::uint64_t id);

    std::shared_ptr<detail::CancellationState> state_;
    std::uint64_t id_ = 0;
};

// The observing side of a cancellation: a cheap, copyable, thread-safe handle.
// A default-constructed token can never be cancelled.
class CancellationToken {
public:
    CancellationToken() = default;

    bool isCancelled() const;
    // Throws CancellationError when cancelled.
    void checkCancellation() const;
    // Registers `handler` (which must not throw) to run once, on the thread
    // that cancels. When the token is already cancelled the handler runs at
    // once on this thread and the registration returned is empty.
    [[nodiscard]] CancellationRegistration onCancel(std::function<void()> handler) const;

private:
    friend class CancellationSource;
    explicit CancellationToken(std::shared_ptr<detail::CancellationState> state);

    std::shared_ptr<detail::CancellationState> state_;
};

// The owning side: cancels the tokens it hands out. Copies share one state.
class CancellationSource {
public:
    CancellationSource();

    CancellationToken token() const;
    bool isCancelled() const;
    // Sets the flag for good and runs the registered handlers on the calling
    // thread, in registration order. Later calls do nothing.
    void cancel() const;

private:
    std::shared_ptr<detail::CancellationState> state_;
};

}  // namespace platform
