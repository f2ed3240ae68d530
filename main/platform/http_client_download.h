#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>

#include "platform/http_client.h"

namespace platform {

// What a download task reports, on the task's own thread, one call at a time:
// didWriteData after every chunk written to the file (the expected total is
// -1 when the server announced no length); then, when the transfer succeeded,
// didFinishDownloading with the final response and the file, which exists
// only until that call returns (move it to keep it); last didComplete, with
// the transfer's error or null.
struct HttpDownloadDelegate {
    std::function<void(std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                       std::int64_t totalBytesExpected)>
        didWriteData;
    std::function<void(const HttpResponseHead& response, const std::filesystem::path& file)>
        didFinishDownloading;
    std::function<void(const std::exception_ptr& error)> didComplete;
};

// Downloads one address straight into a new private file (0600, created
// exclusively) in `directory`, on a background thread of its own. The body is
// never held in memory. The delegate is released once didComplete returned.
class HttpDownloadTask : public std::enable_shared_from_this<HttpDownloadTask> {
public:
    static std::shared_ptr<HttpDownloadTask> create(HttpRequest request, std::filesystem::path directory,
                                                    HttpDownloadDelegate delegate);

    // Once.
    void start(Priority priority = Priority::userInitiated);
    // Any thread, any time, even before start: the task then ends with
    // UrlError::cancelled. After the end it changes nothing.
    void cancel();

private:
    HttpDownloadTask(HttpRequest request, std::filesystem::path directory, HttpDownloadDelegate delegate);
    void run();

    std::shared_ptr<HttpExchange> exchange_;
    std::filesystem::path directory_;
    HttpDownloadDelegate delegate_;
    int fd_ = -1;
    std::int64_t written_ = 0;
};

}  // namespace platform
