#include "app/progress_hand_off.h"

#include <QTimer>
#include <QtGlobal>
#include <algorithm>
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

    // Main thread: shows the newest value once `due` has come.
    static void showAt(const std::shared_ptr<State>& state, std::chrono::steady_clock::time_point due)
    {
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
        if (wait.count() <= 0) {
            state->showNewest(false);
            return;
        }
        QTimer::singleShot(wait, Qt::PreciseTimer, [state] { state->showNewest(false); });
    }

    const Show show;
    const std::chrono::steady_clock::duration interval;
    std::mutex mutex;
    DownloadProgress newest;
    std::uint64_t offeredCount = 0;
    std::uint64_t shownCount = 0;  // the offer count of the value shown last
    bool queued = false;           // a hand-off is on its way to the main thread
    bool finished = false;
    std::optional<std::chrono::steady_clock::time_point> lastQueuedAt;  // when the last hand-off is due
};

ProgressHandOff::ProgressHandOff(Show show, std::chrono::steady_clock::duration interval)
    : state_(std::make_shared<State>(std::move(show), interval))
{
}

void ProgressHandOff::offer(const DownloadProgress& value) const
{
    std::chrono::steady_clock::time_point due;
    {
        const std::lock_guard lock(state_->mutex);
        if (state_->finished) return;
        state_->newest = value;
        ++state_->offeredCount;
        // The hand-off on its way takes this value along.
        if (state_->queued) return;
        // A value within the frame of the last hand-off waits for that frame
        // to end rather than for the next offer, which a stalled server may
        // not send for a long time.
        const auto now = std::chrono::steady_clock::now();
        due = state_->lastQueuedAt ? std::max(now, *state_->lastQueuedAt + state_->interval) : now;
        state_->queued = true;
        state_->lastQueuedAt = due;
    }
    platform::postToMainThread([state = state_, due] { State::showAt(state, due); });
}

void ProgressHandOff::finish() const { state_->showNewest(true); }
