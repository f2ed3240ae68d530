#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <variant>

#include "engine/download_cancellation.h"
#include "platform/continuation.h"

// How a download ended: the downloaded file, or the error to throw.
using DownloadResult = std::variant<std::filesystem::path, std::exception_ptr>;

// The one-shot ending of one download. The first result finishes the
// cancellation handle and resumes the waiting caller; every later one is
// dropped silently, whatever thread it comes from.
class DownloadCompletion {
public:
    DownloadCompletion(std::shared_ptr<DownloadCancellation> cancellation,
                       platform::Continuation<std::filesystem::path> continuation);

    void operator()(DownloadResult result);

private:
    std::mutex lock_;
    bool resumed_ = false;
    std::shared_ptr<DownloadCancellation> cancellation_;
    platform::Continuation<std::filesystem::path> continuation_;
};
