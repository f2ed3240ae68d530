#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/download_completion.h"
#include "foundation/download_progress.h"
#include "platform/http_client.h"
#include "platform/http_client_download.h"

// Watches one payload download: reports progress for every chunk with the
// ten-percent log lines, accepts or rejects the final response, moves the
// finished file to its UUID name and turns every ending into a result for the
// completion. Its reports arrive one at a time on the download's thread.
class DownloadObserver {
public:
    using ProgressCallback = std::function<void(const DownloadProgress&)>;
    using Completion = std::function<void(DownloadResult)>;

    DownloadObserver(std::int64_t expectedBytes, std::string expectedHost, ProgressCallback progress,
                     Completion completion);

    void didWriteData(std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                      std::int64_t totalBytesExpectedToWrite);
    void didFinishDownloadingTo(const platform::HttpResponseHead& response,
                                const std::filesystem::path& location);
    void didCompleteWithError(const std::exception_ptr& error);

    // A download task delegate that forwards to `observer`, which it keeps.
    static platform::HttpDownloadDelegate delegateFor(const std::shared_ptr<DownloadObserver>& observer);

private:
    bool accepts(const platform::HttpResponseHead& response) const;
    // Ends the download as refused by the server, with the status it gave if any.
    void refuseResponse(std::optional<std::int64_t> status);

    const std::int64_t expectedBytes_;
    const std::string expectedHost_;
    const ProgressCallback progress_;
    const Completion completion_;
    const std::chrono::steady_clock::time_point startedAt_;
    std::int64_t lastLoggedBucket_ = 0;
    std::int64_t latestCompletedBytes_ = 0;
};
