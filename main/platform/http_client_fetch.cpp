/*
 * Turns the callback-style exchange into an awaitable: the body handler gathers chunks in a shared
 * string, and the end handler resumes the waiting coroutine with head and body, or with the error.
 */
#include "platform/http_client_fetch.h"

#include "platform/continuation.h"

namespace platform {

QCoro::Task<HttpResponse> fetchHttp(HttpRequest request, CancellationToken token, Priority priority)
{
    // Shared by both handlers; the body is complete when the end handler runs, so it can be moved
    // out.
    auto body = std::make_shared<std::string>();
    auto exchange = HttpExchange::create(
        std::move(request), [body](const HttpResponseHead&, std::string_view chunk) { body->append(chunk); });
    Continuation<HttpResponse> done;
    // Registered first: a token cancelled already stops the exchange before it begins.
    CancellationRegistration stop = token.onCancel([exchange] { exchange->cancel(); });
    exchange->start(
        [done, body](std::optional<HttpResponseHead> head, const std::exception_ptr& error) {
            if (error)
                done.resumeThrowing(error);
            else
                done.resume(HttpResponse{std::move(*head), std::move(*body)});
        },
        priority);
    co_return co_await done;
}

}  // namespace platform
