// Verification of the payload: size and digest of a fresh download, the app
// inside the mounted image, then the cache marked verified.
#include "app/attempt_state.h"
#include "app/installer_delegate.h"
#include "engine/installer_engine.h"
#include "foundation/l10n.h"
#include "platform/cancellation_error.h"

namespace {

// Rethrows the error to learn its type, so it must not be null. Errors of other types, including
// ones not derived from std::exception, give false.
bool isTaskCancellation(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const platform::CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

// Runs a verification step; a failure that is not a cancellation empties the
// cache first, since the image in it is not the release's.
template <typename Step>
auto discardingOnFailure(InstallerDelegate& delegate, Step& step, platform::CancellationToken token)
    -> QCoro::Task<std::invoke_result_t<Step&, VerificationCancellation&>>
{
    using Result = std::invoke_result_t<Step&, VerificationCancellation&>;
    std::exception_ptr error;
    try {
        // The hash step returns nothing and the mount step returns the payload, so the two need
        // different forms of co_return.
        if constexpr (std::is_void_v<Result>) {
            co_await delegate.runCancellableVerification(step, token);
            co_return;
        } else {
            co_return co_await delegate.runCancellableVerification(step, token);
        }
    } catch (...) {
        error = std::current_exception();
    }
    // The token is read as well, because a step stopped midway may fail with some other error. On
    // a cancel the cache is left to handleAttemptError, which keeps a copy that was verified
    // before.
    const bool cancelled = token.isCancelled() || isTaskCancellation(error);
    if (!cancelled) co_await discardCachedArchiveOnWorker();
    std::rethrow_exception(error);
}

}  // namespace

QCoro::Task<void> InstallerDelegate::verifyPayload(AttemptState& attempt, platform::CancellationToken token)
{
    updateStatus(L10n::text("status.verifying"));
    // A reused copy was already hashed by the lookup in acquirePayload.
    if (!attempt.reusedCachedArchive) {
        attempt.setStage(TelemetryStage::payloadVerifyHash);
        auto hash = [archive = attempt.archive, release = attempt.release](VerificationCancellation& handle) {
            InstallerEngine::verifyArchive(archive, release, handle);
        };
        co_await discardingOnFailure(*this, hash, token);
    }
    attempt.setStage(TelemetryStage::payloadVerifySignature);
    auto mount = [archive = attempt.archive, release = attempt.release,
                  entry = attempt.entry](VerificationCancellation& handle) {
        return InstallerEngine::verifyAndMount(archive, release, entry, true, handle);
    };
    // Stored before the next checkpoint, so if advance throws on a cancel, the error handler finds
    // the mounted image and detaches it.
    attempt.payload = co_await discardingOnFailure(*this, mount, token);
    co_await advance(InstallationPhase::waitingForQuit, token);
    if (attempt.reusedCachedArchive) co_return;

    attempt.setStage(TelemetryStage::payloadLock);
    auto mark = [release = attempt.release, entry = attempt.entry] {
        InstallerEngine::markCachedArchiveVerified(release, entry);
    };
    std::exception_ptr error;
    try {
        co_await InstallerEngine::onWorker(mark);
    } catch (...) {
        error = std::current_exception();
    }
    // An archive that could not be marked is removed, and the attempt fails with the marking
    // error.
    if (error) {
        co_await discardCachedArchiveOnWorker();
        std::rethrow_exception(error);
    }
    // Lowered after the record is written. A cancel from here on keeps the archive for the next
    // attempt.
    attempt.discardCachedArchiveOnCancel = false;
}
