/*
 * Cleans up after a failed install attempt and reports how it ended. The failure handler detaches
 * the payload first, then copies details from the error into telemetry, and only then sends the
 * report and writes the log. Errors travel as exception pointers and are rethrown locally to find
 * their type, so they must not be null.
 */
#include "attempt_state.h"

#include <string>

#include "engine/installer_engine.h"
#include "foundation/install_failure.h"
#include "foundation/installer_log.h"
#include "platform/cancellation_error.h"
#include "platform/url_error.h"

namespace {

std::string descriptionOf(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

bool isCancellation(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const platform::CancellationError&) {
        return true;
    } catch (const InstallFailure& failure) {
        return failure.isCancellation();
    } catch (const platform::UrlError& failure) {
        return failure.code() == platform::UrlError::cancelled;
    } catch (...) {
        return false;
    }
}

QCoro::Task<void> discardCache()
{
    // The callable is a local of the coroutine, so it lives until the awaited work is done.
    auto discard = []() noexcept { InstallerEngine::discardCachedArchive(); };
    co_await InstallerEngine::onWorker(discard);
}

QCoro::Task<void> AttemptState::detachPayload()
{
    if (!payload) co_return;
    auto detach = [mounted = *payload]() noexcept { InstallerEngine::cleanup(mounted); };
    // Emptied before the await, so a second call made while the worker runs finds nothing to
    // detach. The lambda has its own copy.
    payload.reset();
    co_await InstallerEngine::onWorker(detach);
}

QCoro::Task<void> AttemptState::handleFailure(std::exception_ptr error, bool attemptCancelled)
{
    // The coroutine uses members after this suspension, so the AttemptState must outlive the task.
    co_await detachPayload();
    try {
        std::rethrow_exception(error);
    } catch (const InstallFailure& failure) {
        if (telemetry) {
            if (const auto stage = failure.telemetryStage()) telemetry->setStage(*stage);
            if (const auto network = failure.networkContext())
                telemetry->setNetworkFailure(network->category, network->httpStatus, network->downloadedBytes,
                                             network->payloadSizeBytes);
            if (const auto transfer = failure.cancellationTransferContext())
                telemetry->setTransferContext(transfer->downloadedBytes, transfer->payloadSizeBytes);
        }
    } catch (...) {
    }

    // The caller's flag wins over the error's type: an ordinary failure raised while cancelling is
    // still reported as a cancellation.
    if (attemptCancelled || isCancellation(error)) {
        if (discardCachedArchiveOnCancel) co_await discardCache();
        InstallerLog::write("Installation canceled and temporary resources cleaned up");
        if (telemetry) co_await telemetry->reportCancellation();
    } else {
        if (telemetry) co_await telemetry->reportFailure();
        InstallerLog::write("Installation attempt failed: " + descriptionOf(error));
    }
}
