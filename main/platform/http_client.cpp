/*
 * Runs HTTPS requests on libcurl's multi interface, so that a blocking run can be cancelled from
 * another thread and can give up on a silent server. The callbacks work on a Transfer that lives
 * on run's stack: header lines collect until the first body bytes or the end of the transfer turn
 * them into the response head, and body chunks go straight to the caller's handler. Callbacks
 * record an error and stop the transfer; run throws it once libcurl has returned. A cancelling
 * thread meets run at the cancel flag and, under wakeLock_, the multi handle.
 */
#include "platform/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>

#include "platform/http_client_errors.h"
#include "platform/http_user_agent.h"
#include "platform/refused_redirect_error.h"
#include "platform/response_too_large_error.h"
#include "platform/url_error.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Bounds redirect loops; a legitimate release server needs a handful at most.
constexpr long kMaxRedirects = 16;
// Longest single wait for socket activity; cancellation wakes it earlier.
constexpr std::chrono::milliseconds kPollSlice{500};
// Larger reads mean fewer callbacks and system calls for big bodies.
constexpr long kReceiveBufferBytes = 256L * 1024;

// The static local makes concurrent first callers wait for a single curl_global_init.
void initialiseCurlOnce()
{
    static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)initialised;
}

// An empty variable counts as unset, so it cannot replace libcurl's default certificate locations
// with an empty path.
const char* nonEmptyEnv(const char* name)
{
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Header lines arrive with their line ending, so " gzip\r\n" becomes "gzip". The result points
// into the argument's text and must not outlive it.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() &&
           (text.back() == '\r' || text.back() == '\n' || text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    return text;
}

}  // namespace

// Names match whatever their case, so "content-length" finds "Content-Length". Comparing sizes
// first keeps strncasecmp within both texts and rules out mere prefixes. Of repeated headers, the
// first one's value is returned.
std::optional<std::string> HttpResponseHead::header(std::string_view name) const
{
    for (const auto& h : headers) {
        if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0)
            return h.value;
    }
    return std::nullopt;
}

// The state of one running transfer, reached from libcurl's callbacks.
struct HttpExchange::Transfer {
    HttpExchange& exchange;
    CURL* easy = nullptr;
    HttpResponseHead head;
    std::vector<HttpHeader> pendingHeaders;  // of the response being received
    bool headKnown = false;
    std::exception_ptr bodyError;  // thrown by the body handler
    // Starts at construction, so time spent connecting counts as silence too.
    Clock::time_point lastActivity = Clock::now();
    curl_off_t lastUploaded = 0;
    std::int64_t bodyBytes = 0;  // handed over so far, decoded

    // Runs at the first body chunk, so the handler sees a complete head, and again when run
    // succeeds, which covers responses without a body.
    void captureHead()
    {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        // libcurl reads the status line loosely: "HTTP/21103" gives 1103. A
        // code of more than three digits is no code, as an unreadable one is.
        head.statusCode = status >= 0 && status <= 999 ? status : 0;
        char* url = nullptr;
        curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
        head.url = url ? url : "";
        curl_off_t length = -1;
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // libcurl gives -1 for an unknown length, which becomes an empty optional; a real 0 is
        // kept.
        head.contentLength = length >= 0 ? std::optional<std::int64_t>(length) : std::nullopt;
        head.headers = pendingHeaders;
        headKnown = true;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* user)
    {
        auto* self = static_cast<Transfer*>(user);
        const size_t length = size * count;
        self->lastActivity = Clock::now();
        std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            self->pendingHeaders.clear();  // a new response: an interim one or a redirect came before
        } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
            // Splitting at the first colon keeps later ones in the value, as in "12:30:00". The
            // blank line that ends the headers has no colon and is skipped.
            self->pendingHeaders.push_back(
                {std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1)))});
        }
        return length;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* user)
    {
        auto* self = static_cast<Transfer*>(user);
        const size_t length = size * count;
        self->lastActivity = Clock::now();
        if (self->exchange.cancelled_.load()) return CURL_WRITEFUNC_ERROR;
        if (!self->headKnown) self->captureHead();
        // Counted here, after libcurl decoded the body: a small compressed
        // body may expand without end.
        self->bodyBytes += static_cast<std::int64_t>(length);
        // With a limit of 100, chunks of 60 and 50 bytes bring the count to 110: the second chunk
        // is refused whole and the handler never sees it.
        if (const auto& limit = self->exchange.request_.maxBodyBytes; limit && self->bodyBytes > *limit) {
            self->bodyError = std::make_exception_ptr(ResponseTooLargeError(self->head, *limit));
            return CURL_WRITEFUNC_ERROR;
        }
        if (!self->exchange.onBody_) return length;
        try {
            self->exchange.onBody_(self->head, std::string_view(data, length));
        } catch (...) {
            // An exception must not unwind through libcurl's C code, so it is kept here for run to
            // rethrow.
            self->bodyError = std::current_exception();
            return CURL_WRITEFUNC_ERROR;
        }
        return length;
    }

    // The request body is sent from memory without a callback of its own, so upload progress is
    // noticed here. Without this, a long upload would look idle. A nonzero return makes libcurl
    // abort.
    static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploaded)
    {
        auto* self = static_cast<Transfer*>(user);
        if (uploaded != self->lastUploaded) {
            self->lastUploaded = uploaded;
            self->lastActivity = Clock::now();
        }
        return self->exchange.cancelled_.load() ? 1 : 0;
    }
};

// start calls shared_from_this, which needs an exchange already owned by a shared_ptr.
std::shared_ptr<HttpExchange> HttpExchange::create(HttpRequest request, HttpBodyHandler onBody)
{
    return std::shared_ptr<HttpExchange>(new HttpExchange(std::move(request), std::move(onBody)));
}

HttpExchange::HttpExchange(HttpRequest request, HttpBodyHandler onBody)
    : request_(std::move(request)), onBody_(std::move(onBody))
{
}

HttpExchange::~HttpExchange() = default;

// The flag is set before the lock is taken. If run has not published its handle yet, it sees the
// flag before its first wait; otherwise the wakeup ends the wait. The flag stays set, so a later
// run throws at once.
void HttpExchange::cancel()
{
    cancelled_.store(true);
    std::lock_guard lock(wakeLock_);
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

HttpResponseHead HttpExchange::run()
{
    if (cancelled_.load()) throw UrlError(UrlError::cancelled);
    initialiseCurlOnce();

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) throw UrlError(UrlError::unknown);

    Transfer transfer{*this};
    transfer.easy = easy.get();
    CURL* e = easy.get();

    curl_easy_setopt(e, CURLOPT_URL, request_.url.c_str());
    // Both the first address and redirect targets are held to https; anything else fails as an
    // unsupported protocol.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* file = nonEmptyEnv("SSL_CERT_FILE")) curl_easy_setopt(e, CURLOPT_CAINFO, file);
    if (const char* dir = nonEmptyEnv("SSL_CERT_DIR")) curl_easy_setopt(e, CURLOPT_CAPATH, dir);
    // Keeps libcurl from using signals for timeouts, which does not suit a program with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    // libcurl also decodes the body, so the bytes handed on may differ from the announced content
    // length.
    if (request_.acceptCompressedBody) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    // libcurl copies the text.
    curl_easy_setopt(e, CURLOPT_USERAGENT, httpUserAgent().c_str());

    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto appendHeader = [&](const std::string& line) {
        // Appending to a non-empty list returns the same head, so the old pointer must be released
        // before reset, or reset would free the list just grown. On failure the old list is still
        // owned here.
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) throw UrlError(UrlError::unknown);
        (void)headers.release();
        headers.reset(grown);
    };
    for (const auto& h : request_.headers) appendHeader(h.name + ": " + h.value);
    // No "Expect: 100-continue" round trip: it could eat a short time budget.
    appendHeader("Expect:");
    // libcurl keeps only the pointer, so the list has to live until the transfer ends.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    if (request_.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        // The explicit size lets a body contain zero bytes. The data is not copied: it stays in
        // request_ while run works.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_.body.data());
    } else if (request_.method != "GET") {
        // Replaces just the method word; the body options below are what make libcurl send data,
        // as for a PUT.
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request_.method.c_str());
        if (!request_.body.empty()) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_.body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_.body.data());
        }
    }

    const auto idle = request_.idleTimeout;
    if (idle.count() > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(idle.count()));
    // Zero would mean no limit to libcurl, so a budget of 0 ms is raised to 1 ms.
    if (request_.totalTimeout)
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                         std::max<long>(1, static_cast<long>(request_.totalTimeout->count())));

    curl_multi_add_handle(multi.get(), e);
    {
        std::lock_guard lock(wakeLock_);
        multi_ = multi.get();
    }

    bool idleExpired = false;
    int running = 1;
    while (running > 0) {
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK || running == 0) break;
        if (cancelled_.load()) break;
        auto slice = kPollSlice;
        if (idle.count() > 0) {
            const auto silent =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - transfer.lastActivity);
            if (silent >= idle) {
                idleExpired = true;
                break;
            }
            // Shortens the wait to the idle time left: with a limit of 2000 ms and 1700 ms of
            // silence, it is 300 ms rather than the full slice.
            slice = std::min(slice, idle - silent);
        }
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::max<long>(1, slice.count())), nullptr);
    }

    CURLcode result = CURLE_OK;
    bool finished = false;
    int queued = 0;
    // Results are read before the handle is removed, since the messages do not survive that.
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
        if (message->msg == CURLMSG_DONE) {
            result = message->data.result;
            finished = true;
        }
    }
    {
        std::lock_guard lock(wakeLock_);
        // Cleared under the lock before the multi handle is freed, so cancel cannot wake a dead
        // one.
        multi_ = nullptr;
    }
    curl_multi_remove_handle(multi.get(), e);

    // The order matters: a cancel or a handler's error also shows up as a libcurl failure, so the
    // real cause is checked first. A cancel that arrives just after the last byte still wins.
    if (cancelled_.load()) throw UrlError(UrlError::cancelled);
    if (transfer.bodyError) std::rethrow_exception(transfer.bodyError);
    if (idleExpired) throw UrlError(UrlError::timedOut);
    if (!finished) throw UrlError(UrlError::unknown);
    if (result != CURLE_OK) {
        CurlFailure failure{static_cast<int>(result)};
        curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &failure.osErrno);
        curl_easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &failure.tlsVerifyResult);
        // Having tried to follow a redirect, libcurl reports its target as the effective address.
        char* address = nullptr;
        curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &address);
        failure.effectiveUrl = address ? address : "";
        const UrlError error = urlErrorForCurlFailure(failure);
        if (error.code() == UrlError::unsupportedURL) {
            // A response came and pointed elsewhere: a redirect we would not follow.
            long status = 0;
            curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
            // An address refused before anything was sent has status 0 and stays a plain UrlError.
            if (status > 0) throw RefusedRedirectError(status, failure.effectiveUrl);
        }
        throw error;
    }
    transfer.captureHead();
    return transfer.head;
}

void HttpExchange::start(EndHandler onEnd, Priority priority)
{
    // The captured self keeps the exchange alive until onEnd returns, even if the caller drops its
    // own pointer. onEnd gets either a response or an error, and is called outside the try block
    // so its own exceptions are not taken for the request's.
    startDetachedWorker(
        [self = shared_from_this(), onEnd = std::move(onEnd)] {
            std::optional<HttpResponseHead> response;
            std::exception_ptr error;
            try {
                response = self->run();
            } catch (...) {
                error = std::current_exception();
            }
            onEnd(std::move(response), error);
        },
        priority);
}

// Capturing the local response by reference works because run calls the handler on this thread and
// returns before the function does. If run throws, the partial body is lost.
HttpResponse performHttpRequest(const HttpRequest& request)
{
    HttpResponse response;
    auto exchange = HttpExchange::create(
        request,
        [&response](const HttpResponseHead&, std::string_view chunk) { response.body.append(chunk); });
    response.head = exchange->run();
    return response;
}

}  // namespace platform
