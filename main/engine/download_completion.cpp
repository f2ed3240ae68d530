/*
 * Passes on only the first result of a download; the flag is claimed under the lock, and the
 * caller is resumed outside it.
 */
#include "engine/download_completion.h"

#include "engine/widgets_prevention.h"

DownloadCompletion::DownloadCompletion(std::shared_ptr<DownloadCancellation> cancellation,
                                       platform::Continuation<std::filesystem::path> continuation)
    : cancellation_(std::move(cancellation)), continuation_(std::move(continuation))
{
}

void DownloadCompletion::operator()(DownloadResult result)
{
    {
        std::lock_guard guard(lock_);
        if (resumed_) return;
        resumed_ = true;
    }
    // The task is dropped before the caller continues.
    cancellation_->finish();
    if (auto* file = std::get_if<std::filesystem::path>(&result))
        continuation_.resume(std::move(*file));
    else
        continuation_.resumeThrowing(std::get<std::exception_ptr>(result));
}
