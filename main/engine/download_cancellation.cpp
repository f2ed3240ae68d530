/*
 * Keeps the cancelled flag and the current task under one lock, so whichever of attach and cancel
 * comes second sees the other's work and cancels the task.
 */
#include "engine/download_cancellation.h"

#include "engine/widgets_prevention.h"

void DownloadCancellation::attach(const std::shared_ptr<platform::HttpDownloadTask>& task)
{
    bool canceled = false;
    {
        std::lock_guard guard(lock_);
        task_ = task;
        canceled = canceled_;
    }
    if (canceled && task) task->cancel();
}

void DownloadCancellation::finish()
{
    // Declared before the guard, so it is destroyed after the unlock.
    std::shared_ptr<platform::HttpDownloadTask> released;
    std::lock_guard guard(lock_);
    released = std::move(task_);
}

void DownloadCancellation::cancel() noexcept
{
    std::shared_ptr<platform::HttpDownloadTask> task;
    {
        std::lock_guard guard(lock_);
        canceled_ = true;
        task = task_;
    }
    if (task) task->cancel();
}
