#include "app/progress_hand_off.h"

#include <QtGlobal>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/main_thread.h"

struct ProgressHandOff::State {
    State(Show show, std::chrono::steady_clock::duration interval) : show(std::move(show)), interval(interval)
    {
    }

    // Main thread: shows the newest value if it has not been shown yet.
    void showNewest(bool finishing)
    {
        Q_ASSERT(platform::isMainThread());
        DownloadProgress value;
        {
            const std::lock_guard lock(mutex);
            if (!finishing) queued = false;
            if (finished) return;
            if (finishing) finished = true;
            if (shownCount == offeredCount) return;
            shownCount = offeredCount;
            value = newest;
        }
        show(value);
    }

    const Show show;
    const std::chrono::steady_clock::duration interval;
    std::mutex mutex;
    DownloadProgress newest;
    std::uint64_t offeredCount = 0;
    std::uint64_t shownCount = 0;  // the offer count of the value shown last
    bool queued = false;           // a hand-off is on its way to the main thread
    bool finished = false;
    std::optional<std::chrono::steady_clock::time_point> lastQueuedAt;
};

ProgressHandOff::ProgressHandOff(Show show, std::chrono::steady_clock::duration interval)
    : state_(std::make_shared<State>(std::move(show), interval))
{
}

void ProgressHandOff::offer(const DownloadProgress& value) const
{
    {
        const std::lock_guard lock(state_->mutex);
        if (state_->finished) return;
        state_->newest = value;
        ++state_->offeredCount;
        // The hand-off on its way takes this value along.
        if (state_->queued) return;
        const auto now = std::chrono::steady_clock::now();
        if (state_->lastQueuedAt && now - *state_->lastQueuedAt < state_->interval) return;
        state_->queued = true;
        state_->lastQueuedAt = now;
    }
    platform::postToMainThread([state = state_] { state->showNewest(false); });
}

void ProgressHandOff::finish() const { state_->showNewest(true); }
