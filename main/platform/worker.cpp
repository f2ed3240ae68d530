#include "platform/worker.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace platform {

namespace {

// Linux schedules each thread with its own nice value; a higher one lets
// user-initiated work and the window go first.
constexpr int kUtilityNiceIncrement = 10;

void applyPriority(Priority priority)
{
    pthread_setname_np(pthread_self(), priority == Priority::utility ? "qb-utility" : "qb-worker");
    if (priority == Priority::utility) {
        const int current = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        // Failing to lower the priority only makes the work more eager.
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), current + kUtilityNiceIncrement);
    }
}

}  // namespace

void startDetachedWorker(std::function<void()> work, Priority priority)
{
    std::thread([work = std::move(work), priority]() mutable {
        applyPriority(priority);
        work();
    }).detach();
}

}  // namespace platform
