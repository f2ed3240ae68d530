/*
 * Streams a response body into a newly created temporary file and reports the outcome through the
 * delegate. start() puts run() on a worker thread; run() opens the file, drives the exchange,
 * whose body handler writes to the same descriptor, then closes the file and delivers the ending.
 * Once started, the descriptor, the byte count and the delegate are used on that worker alone and
 * need no lock; cancel() goes straight to the exchange.
 */
#include "platform/http_client_download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/url_error.h"
#include "platform/uuid.h"

namespace platform {
namespace {

// Callers pass errno as an argument, so it is read before the string building here can change it.
UrlError fileError(int code, int error)
{
    return UrlError(code, UrlError::description(code) + " (" + std::strerror(error) + ")");
}

}  // namespace

std::shared_ptr<HttpDownloadTask> HttpDownloadTask::create(HttpRequest request,
                                                           std::filesystem::path directory,
                                                           HttpDownloadDelegate delegate)
{
    return std::shared_ptr<HttpDownloadTask>(
        new HttpDownloadTask(std::move(request), std::move(directory), std::move(delegate)));
}

HttpDownloadTask::HttpDownloadTask(HttpRequest request, std::filesystem::path directory,
                                   HttpDownloadDelegate delegate)
    : directory_(std::move(directory)), delegate_(std::move(delegate))
{
    // The exchange only ever runs inside run(), which keeps this task alive.
    exchange_ = HttpExchange::create(
        std::move(request), [this](const HttpResponseHead& head, std::string_view chunk) {
            const char* data = chunk.data();
            size_t left = chunk.size();
            // write() may take fewer bytes than offered: if it takes 4 of 10, the next call starts
            // at offset 4 with 6 left.
            while (left > 0) {
                const ssize_t n = ::write(fd_, data, left);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) throw fileError(UrlError::cannotWriteToFile, errno);
                data += n;
                left -= static_cast<size_t>(n);
            }
            written_ += static_cast<std::int64_t>(chunk.size());
            if (delegate_.didWriteData)
                delegate_.didWriteData(static_cast<std::int64_t>(chunk.size()), written_,
                                       head.contentLength.value_or(-1));
        });
}

void HttpDownloadTask::start(Priority priority)
{
    // The captured pointer keeps the task alive until run() returns, even if the caller drops its
    // own.
    startDetachedWorker([self = shared_from_this()] { self->run(); }, priority);
}

void HttpDownloadTask::cancel() { exchange_->cancel(); }

void HttpDownloadTask::run()
{
    std::exception_ptr error;
    const auto file = directory_ / (".quillbox-download-" + uuidString() + ".part");
    std::optional<HttpResponseHead> response;
    try {
        // Keeps a task cancelled before its start from creating a file.
        if (exchange_->isCancelled()) throw UrlError(UrlError::cancelled);
        fd_ = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) throw fileError(UrlError::cannotCreateFile, errno);
        response = exchange_->run();
        // fd_ becomes -1 before the result is checked, so the clean-up below cannot close the
        // descriptor twice. close() can report a delayed write error, hence a failure here fails
        // the download.
        const int closed = ::close(std::exchange(fd_, -1));
        if (closed != 0) throw fileError(UrlError::cannotCloseFile, errno);
    } catch (...) {
        error = std::current_exception();
        // A failed close() arrives here with the response already set; clearing it keeps
        // didFinishDownloading from being called.
        response.reset();
    }
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));

    // Released when this run ends, whatever the delegate holds on to.
    HttpDownloadDelegate delegate = std::move(delegate_);
    if (response && delegate.didFinishDownloading) delegate.didFinishDownloading(*response, file);
    std::error_code ignored;
    std::filesystem::remove(file, ignored);  // unless the delegate moved it away
    if (delegate.didComplete) delegate.didComplete(error);
}

}  // namespace platform
