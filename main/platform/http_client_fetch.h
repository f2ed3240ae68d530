#pragma once

#include <qcoro/qcorotask.h>

#include "platform/cancellation_token.h"
#include "platform/http_client.h"

namespace platform {

// One exchange on a background thread with the body collected in memory; the
// awaiting coroutine continues on the main thread. Cancelling `token` cancels
// the exchange, which then fails with UrlError::cancelled.
QCoro::Task<HttpResponse> fetchHttp(HttpRequest request, CancellationToken token,
                                    Priority priority = Priority::userInitiated);

}  // namespace platform
