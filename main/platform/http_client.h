#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/worker.h"

namespace platform {

// No byte in either direction for this long ends an exchange with a time-out
// unless the request says otherwise.
inline constexpr std::chrono::milliseconds kHttpDefaultIdleTimeout = std::chrono::seconds(60);

struct HttpHeader {
    std::string name;
    std::string value;
};

struct HttpRequest {
    std::string url;  // https only, as are the redirects followed
    std::string method = "GET";
    std::vector<HttpHeader> headers;  // sent in this order
    std::string body;                 // sent for any method other than GET
    // Longest silence (nothing sent or received) before the exchange fails
    // with a time-out; it also bounds connecting. Zero disables it.
    std::chrono::milliseconds idleTimeout = kHttpDefaultIdleTimeout;
    // Bounds the whole exchange, connection set-up included.
    std::optional<std::chrono::milliseconds> totalTimeout;
    // Asks for a gzip or deflate body ("Accept-Encoding") and hands it over
    // decoded; otherwise the body is handed over as it came.
    bool acceptCompressedBody = false;
    // More body bytes than this, counted after decoding, end the exchange with
    // ResponseTooLargeError as soon as they arrive.
    std::optional<std::int64_t> maxBodyBytes;
};

// The final response, after any redirects.
struct HttpResponseHead {
    long statusCode = 0;
    std::string url;                            // the final address
    std::vector<HttpHeader> headers;            // of the final response only
    std::optional<std::int64_t> contentLength;  // when the server announced one

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
    HttpResponseHead head;
    std::string body;
};

// Receives the final response's body chunk by chunk, on the exchange's
// thread. Throwing ends the exchange with that exception.
using HttpBodyHandler = std::function<void(const HttpResponseHead& head, std::string_view chunk)>;

// One HTTPS request and its response through libcurl, on a fresh handle each
// time: nothing (cookies, credentials, connections, cache) is shared between
// exchanges. Peers and host names are always verified against the system
// trust store and SSL_CERT_FILE / SSL_CERT_DIR. Every request carries the
// installer's User-Agent (http_user_agent.h). Transport failures surface as
// platform::UrlError; a cancelled exchange as UrlError::cancelled.
class HttpExchange : public std::enable_shared_from_this<HttpExchange> {
public:
    using EndHandler =
        std::function<void(std::optional<HttpResponseHead> response, std::exception_ptr error)>;

    static std::shared_ptr<HttpExchange> create(HttpRequest request, HttpBodyHandler onBody);
    ~HttpExchange();

    // Runs the exchange on the calling thread and returns the final response
    // head, or throws. Called at most once per exchange.
    HttpResponseHead run();

    // Runs the exchange on a new background thread and hands its ending to
    // `onEnd` there, exactly once.
    void start(EndHandler onEnd, Priority priority = Priority::userInitiated);

    // Any thread, any time, more than once: the exchange ends with
    // UrlError::cancelled as soon as it can (at once when it has not begun).
    void cancel();
    bool isCancelled() const { return cancelled_.load(); }

private:
    HttpExchange(HttpRequest request, HttpBodyHandler onBody);

    struct Transfer;
    friend struct Transfer;

    HttpRequest request_;
    HttpBodyHandler onBody_;
    std::atomic<bool> cancelled_{false};
    std::mutex wakeLock_;  // guards multi_ against cancel() from other threads
    void* multi_ = nullptr;
};

// The exchange collected in memory, blocking the calling thread.
HttpResponse performHttpRequest(const HttpRequest& request);

}  // namespace platform
