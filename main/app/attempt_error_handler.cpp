// The one handler of every error of an attempt, and the reset that ends
// every attempt.
#include "app/attempt_state.h"
#include "app/installer_delegate.h"
#include "engine/installer_engine.h"
#include "foundation/error_description.h"
#include "foundation/install_failure.h"
#include "foundation/installer_log.h"

// Deletes the cached archive on the utility worker, so the main thread stays free. The closure is
// noexcept because verifyPayload and handleAttemptError await this while holding another error,
// which a failed delete must not replace.
QCoro::Task<void> discardCachedArchiveOnWorker()
{
    auto discard = []() noexcept { InstallerEngine::discardCachedArchive(); };
    co_await InstallerEngine::onUtilityWorker(discard);
}

// Does nothing without a mounted payload. The payload is cleared once the clean-up has finished,
// so the error handler can call this again after completeAttempt has already detached.
QCoro::Task<void> InstallerDelegate::detachPayload(AttemptState& attempt)
{
    if (!attempt.payload) co_return;
    auto detach = [mounted = *attempt.payload]() noexcept { InstallerEngine::cleanup(mounted); };
    co_await InstallerEngine::onUtilityWorker(detach);
    attempt.payload.reset();
}

QCoro::Task<void> InstallerDelegate::handleAttemptError(AttemptState& attempt, std::exception_ptr error,
                                                        platform::CancellationToken token)
{
    // A cancellation confirmed while the payload is being detached still
    // counts: the task's flag is read once the detach is done.
    co_await detachPayload(attempt);
    // The error is rethrown just to read its type. An InstallFailure may name a more exact stage
    // than the one last set; other errors leave the record as it is.
    if (attempt.attemptTelemetry) {
        try {
            std::rethrow_exception(error);
        } catch (const InstallFailure& failure) {
            const auto& telemetry = attempt.attemptTelemetry;
            if (const auto stage = failure.telemetryStage()) telemetry->setStage(*stage);
            if (const auto network = failure.networkContext())
                telemetry->setNetworkFailure(network->category, network->httpStatus, network->downloadedBytes,
                                             network->payloadSizeBytes);
            if (const auto transfer = failure.cancellationTransferContext())
                telemetry->setTransferContext(transfer->downloadedBytes, transfer->payloadSizeBytes);
        } catch (...) {
        }
    }
    const auto telemetry = attempt.attemptTelemetry;
    // Either sign is enough. A download that breaks with a network error after the token was
    // cancelled is reported as canceled, not presented as a failure.
    if (token.isCancelled() || isCancellation(error)) {
        if (attempt.discardCachedArchiveOnCancel) co_await discardCachedArchiveOnWorker();
        InstallerLog::write("Installation canceled and temporary resources cleaned up");
        if (telemetry) co_await telemetry->reportCancellation();
        presentCanceledInstallation();
    } else {
        if (telemetry) co_await telemetry->reportFailure();
        present(error, true);
    }
}

// Runs after success, refusal and failure alike. The task handle is dropped first, so a later
// cancel request finds no attempt to wait for.
void InstallerDelegate::endOfAttemptReset()
{
    Q_ASSERT(platform::isMainThread());
    downloadCancellation.reset();
    installationTask = {};
    dismissPendingCancellationPromptAfterAttemptEnds();
    setPhase(InstallationPhase::idle);
    activeTelemetry.reset();
    if (terminateAfterCancellation) {
        // Lowered before terminate(), so one request quits once.
        terminateAfterCancellation = false;
        terminate();
    }
}
