#pragma once

#include <qcoro/qcorotask.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "engine/download_cancellation.h"
#include "foundation/download_progress.h"
#include "foundation/release.h"

namespace InstallerEngine {

// Downloads the release's disk image into the user's private temporary
// directory as "<UUID>.dmg" (mode 0600) and returns its path; the caller owns
// the file. Only `cancellation` stops the transfer: the awaiting task's own
// cancellation is not consulted. `progress` is called for every chunk, on the
// download's thread, and must return quickly. Throws InstallFailure (the
// address checks, a network failure or the cancelled case, stage
// payloadDownload) or the file system's error when the file cannot be moved
// into place.
QCoro::Task<std::filesystem::path> download(Release release,
                                            std::shared_ptr<DownloadCancellation> cancellation,
                                            std::function<void(const DownloadProgress&)> progress);

}  // namespace InstallerEngine
