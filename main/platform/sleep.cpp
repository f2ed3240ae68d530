/*
 * Lets a single-shot timer and a cancellation handler wake the same continuation, which the
 * coroutine awaits. Both live in the coroutine's frame, so they last through the wait and are gone
 * once it ends, normally or by exception.
 */
#include "platform/sleep.h"

#include <QTimer>
#include <memory>

#include "platform/cancellation_error.h"
#include "platform/continuation.h"

namespace platform {

QCoro::Task<void> sleep(std::chrono::milliseconds duration, CancellationToken cancellation)
{
    cancellation.checkCancellation();
    Continuation<> woken;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, [woken] { woken.resume(); });
    timer.start(duration);
    {
        const CancellationRegistration registration =
            cancellation.onCancel([woken] { woken.resumeThrowing(CancellationError()); });
        co_await woken;
    }
}

}  // namespace platform
