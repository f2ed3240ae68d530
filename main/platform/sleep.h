#pragma once

#include <qcoro/qcorotask.h>

#include <chrono>

#include "platform/cancellation_token.h"

namespace platform {

// Suspends the calling main-thread coroutine for `duration` without blocking
// the event loop. Throws CancellationError when `cancellation` is cancelled
// before or during the sleep; the wake-up then comes at once.
QCoro::Task<void> sleep(std::chrono::milliseconds duration, CancellationToken cancellation = {});

}  // namespace platform
