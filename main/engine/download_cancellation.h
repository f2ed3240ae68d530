#pragma once

#include <memory>
#include <mutex>

#include "platform/http_client_download.h"

// The cancellation handle of one payload download, shared by the installer
// application (which cancels, on the main thread) and the download (which
// attaches its task and finishes, on other threads). A cancel that comes
// before the task is attached stops the task the moment it is attached, before
// it starts. The lock guards only the fields; the task is cancelled after the
// lock has been released.
class DownloadCancellation {
public:
    DownloadCancellation() = default;
    DownloadCancellation(const DownloadCancellation&) = delete;
    DownloadCancellation& operator=(const DownloadCancellation&) = delete;

    // Makes `task` the running download; cancels it at once when cancelled.
    void attach(const std::shared_ptr<platform::HttpDownloadTask>& task);
    // Forgets the task; the cancelled flag stays as it is.
    void finish();
    // Sets the flag for good and cancels an attached task. Any thread, any
    // number of times; never throws.
    void cancel() noexcept;

private:
    std::mutex lock_;
    std::shared_ptr<platform::HttpDownloadTask> task_;
    bool canceled_ = false;
};
