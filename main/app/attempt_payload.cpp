// The payload of an attempt: a verified cached copy, hashed again, or a fresh
// download moved into the protected cache.
#include <QPointer>
#include <QProgressBar>
#include <system_error>

#include "app/attempt_state.h"
#include "app/installer_delegate.h"
#include "app/progress_hand_off.h"
#include "engine/installer_engine.h"
#include "foundation/l10n.h"

// Both ways out leave attempt.archive set and the phase at verifying. They differ in
// discardCachedArchiveOnCancel, which tells the error handler whether a cancel should empty the
// cache.
QCoro::Task<void> InstallerDelegate::acquirePayload(AttemptState& attempt, platform::CancellationToken token)
{
    attempt.setStage(TelemetryStage::payloadVerifyHash);
    auto lookup = [release = attempt.release, entry = attempt.entry](VerificationCancellation& handle) {
        return InstallerEngine::cachedArchive(release, entry, &handle);
    };
    const std::optional<std::filesystem::path> cached = co_await runCancellableVerification(lookup, token);
    attempt.reusedCachedArchive = cached.has_value();
    if (attempt.attemptTelemetry)
        attempt.attemptTelemetry->setPayloadSource(attempt.reusedCachedArchive ? "verified_cache"
                                                                               : "fresh_download");

    attempt.setStage(TelemetryStage::diskCheck);
    // With a cached copy, download is false, so the check knows that no archive is still to be
    // fetched.
    auto capacity = [release = attempt.release, url = attempt.destination->url, download = !cached] {
        InstallerEngine::checkInstallCapacity(release, url, download);
    };
    co_await InstallerEngine::onWorker(capacity);
    // The worker call takes no token, so a cancel that came during the check is noticed here,
    // before the progress bar or the phase changes.
    token.checkCancellation();

    if (cached) {
        attempt.archive = *cached;
        progress->setValue(100);
        // The copy was verified earlier and stays useful to the next attempt, so a cancel leaves
        // it in place.
        attempt.discardCachedArchiveOnCancel = false;
        co_await advance(InstallationPhase::verifying, token);
        co_return;
    }
    co_await advance(InstallationPhase::downloading, token);
    updateStatus(L10n::text("status.downloading"));
    attempt.archive = co_await downloadIntoCache(attempt, token);
    // Set once the archive is in the cache. It holds until verifyPayload has recorded the archive
    // as verified.
    attempt.discardCachedArchiveOnCancel = true;
    co_await advance(InstallationPhase::verifying, token);
}

// Downloads to a file of its own, then moves that file into the cache. A cancel reaches the
// transfer through downloadCancellation, which is why the token has no name here.
QCoro::Task<std::filesystem::path> InstallerDelegate::downloadIntoCache(AttemptState& attempt,
                                                                        platform::CancellationToken)
{
    attempt.setStage(TelemetryStage::payloadDownload);
    if (attempt.attemptTelemetry) attempt.attemptTelemetry->beginDownload();
    // Kept in the delegate so that cancelActiveAttemptAndExit can stop the transfer. After a
    // failure it stays until endOfAttemptReset.
    downloadCancellation = std::make_shared<DownloadCancellation>();
    // The QPointer turns null if the delegate is destroyed, so a late progress value is dropped
    // instead of reaching a dead window.
    const ProgressHandOff handOff(
        [self = QPointer<InstallerDelegate>(this)](const DownloadProgress& value) {
            if (self) self->updateDownloadProgress(value);
        },
        timing_.progressInterval);
    // Called on the download's thread; the newest value reaches the window
    // once a frame, and the last one always.
    const std::function<void(const DownloadProgress&)> onProgress = [handOff](const DownloadProgress& value) {
        handOff.offer(value);
    };
    try {
        attempt.downloadedFile =
            co_await InstallerEngine::download(attempt.release, downloadCancellation, onProgress);
    } catch (...) {
        handOff.finish();
        // A failed or cancelled download still records its duration; the
        // handle stays until the end of the attempt.
        if (attempt.attemptTelemetry) attempt.attemptTelemetry->endDownload();
        throw;
    }
    handOff.finish();
    if (attempt.attemptTelemetry) attempt.attemptTelemetry->endDownload();
    downloadCancellation.reset();

    attempt.setStage(TelemetryStage::payloadLock);
    auto moveIntoCache = [downloaded = attempt.downloadedFile] {
        return InstallerEngine::cacheDownloadedArchive(downloaded);
    };
    // A successful move returns from inside the try; what follows the catch runs after a failed
    // move.
    std::exception_ptr error;
    try {
        co_return co_await InstallerEngine::onWorker(moveIntoCache);
    } catch (...) {
        error = std::current_exception();
    }
    std::error_code ignored;
    // The error code overload does not throw, so trouble deleting the file cannot hide the reason
    // the move failed.
    std::filesystem::remove(attempt.downloadedFile, ignored);
    std::rethrow_exception(error);
}
