/*
 * Drives one install attempt as a chain of coroutines: resolve the release and destination, obtain
 * a checked payload from the cache or by download, mount it, install it and report.
 * runInstallAttempt owns the AttemptState, and pipeline fills it along the way with the telemetry,
 * the current stage, the mounted payload and the flag for discarding the cache, so that failure
 * handling can act on how far the attempt got. Work sent to InstallerEngine::onWorker is wrapped
 * in closures that hold copies, not references into a coroutine frame.
 */
#include "install_attempt.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include "attempt_state.h"
#include "engine/installer_engine.h"
#include "foundation/install_failure.h"
#include "foundation/installer_log.h"
#include "foundation/l10n.h"

namespace {

namespace fs = std::filesystem;
using Evidence = InstallationDestinationEvidence;

// An entry without a tid yields no channel at all, rather than a channel with four empty values.
std::optional<TelemetryAttempt::Channel> channelOf(const std::optional<Tid>& tid)
{
    if (!tid) return std::nullopt;
    return TelemetryAttempt::Channel{
        {"tid1", tid->tid1}, {"tid2", tid->tid2}, {"tod1", tid->tod1}, {"tod2", tid->tod2}};
}

// Whether the install switches the desktop app to another region.
bool replacesRegion(const InstallationDestination& destination, const Release& release, const Entry& entry)
{
    const auto& evidence = destination.evidence.value();
    // An installed app is compared by bundle id, a remembered empty path by the region stored with
    // it. Other evidence tells nothing of an earlier region, so it does not count as a switch.
    if (const auto* app = std::get_if<Evidence::ExistingApp>(&evidence))
        return app->bundleId != release.bundleId;
    if (const auto* vacant = std::get_if<Evidence::PersistedVacantPath>(&evidence))
        return vacant->region != entry.region;
    return false;
}

std::string locationType(const InstallationDestination& destination)
{
    const auto& evidence = destination.evidence.value();
    if (std::holds_alternative<Evidence::ExistingApp>(evidence)) return "existing";
    if (std::holds_alternative<Evidence::PersistedVacantPath>(evidence)) return "persisted";
    return "default";
}

// Runs one verification step on a worker with a handle of its own, which a
// cancellation of the attempt cancels.
template <typename Step>
auto verificationStep(Step& step, platform::CancellationToken token)
    -> QCoro::Task<std::invoke_result_t<Step&, VerificationCancellation&>>
{
    // Shared between the cancel callback and the worker closure, so the handle stays valid for
    // whichever of the two is destroyed last.
    auto handle = std::make_shared<VerificationCancellation>();
    const auto stop = token.onCancel([handle] { handle->cancel(); });
    auto work = [handle, step] { return step(*handle); };
    co_return co_await InstallerEngine::onWorker(work);
}

// A verification step whose failure (other than a cancellation) empties the
// cache first: the payload in it is not the release's.
template <typename Step>
auto verificationStepDiscardingOnFailure(Step& step, platform::CancellationToken token)
    -> QCoro::Task<std::invoke_result_t<Step&, VerificationCancellation&>>
{
    // C++ does not allow co_await inside a catch handler, so the exception is stored there and the
    // cache is emptied after the handler has ended.
    std::exception_ptr error;
    try {
        co_return co_await verificationStep(step, token);
    } catch (...) {
        error = std::current_exception();
    }
    // Either sign of a cancellation, the token or the error itself, keeps the cache: an
    // interrupted check proves nothing about the payload. The original exception is rethrown in
    // both cases.
    if (!token.isCancelled() && !isCancellation(error)) co_await discardCache();
    std::rethrow_exception(error);
}

// Downloads the payload and moves it into the protected cache.
QCoro::Task<fs::path> downloadIntoCache(const Release& release, AttemptState& state,
                                        platform::CancellationToken token)
{
    state.setStage(TelemetryStage::payloadDownload);
    if (state.telemetry) state.telemetry->beginDownload();
    auto cancellation = std::make_shared<DownloadCancellation>();
    const auto stop = token.onCancel([cancellation] { cancellation->cancel(); });
    // The engine logs every tenth of the transfer; nothing to show here.
    const std::function<void(const DownloadProgress&)> progress = [](const DownloadProgress&) {};
    fs::path downloaded;
    try {
        downloaded = co_await InstallerEngine::download(release, cancellation, progress);
    } catch (...) {
        // Closes the beginDownload above before the exception leaves, so both outcomes of the
        // transfer are bracketed.
        if (state.telemetry) state.telemetry->endDownload();
        throw;
    }
    if (state.telemetry) state.telemetry->endDownload();

    state.setStage(TelemetryStage::payloadLock);
    auto moveIntoCache = [downloaded] { return InstallerEngine::cacheDownloadedArchive(downloaded); };
    std::exception_ptr error;
    try {
        co_return co_await InstallerEngine::onWorker(moveIntoCache);
    } catch (...) {
        error = std::current_exception();
    }
    // Reached only when the move into the cache failed. The error_code overload keeps a failed
    // removal from replacing the exception that is about to be rethrown.
    std::error_code ignored;
    fs::remove(downloaded, ignored);
    std::rethrow_exception(error);
}

// The state is taken by reference and must outlive this coroutine; runInstallAttempt ensures that
// by awaiting it while holding the state in its own frame.
QCoro::Task<InstallAttemptResult> pipeline(InstallAttemptOptions options, AttemptState& state,
                                           platform::CancellationToken token)
{
    const Entry entry = InstallerEngine::entry();
    const auto channel = channelOf(entry.tid);
    // The result can be empty, so every later use of the telemetry tests it first.
    state.telemetry = TelemetryAttempt::create(entry.region, entry.kind, channel);
    if (state.telemetry) co_await state.telemetry->reportStart();

    state.setStage(TelemetryStage::manifestDownload);
    const Manifest manifest = co_await InstallerEngine::manifest(entry, token);
    token.checkCancellation();
    state.setStage(TelemetryStage::manifestParse);
    const auto selection = InstallerEngine::selectedRelease(manifest, entry);
    const Release release = selection.first;
    // This tid goes to the install step, whereas the telemetry channel above was built from the
    // entry's own tid.
    const std::optional<Tid> tid = selection.second;
    if (state.telemetry) state.telemetry->setTargetVersion(release.version);

    state.setStage(TelemetryStage::installStateCheck);
    const InstallationDestination destination = InstallerEngine::destination(entry, release);
    InstallerLog::write("Resolved installation destination: " + destination.url.string());
    const std::set<std::string> allowedBundleIds = InstallerEngine::supportedBundleIds(entry);
    // The baseline for the comparison made just before the install, which has to use the same path
    // and bundle ids.
    const InstallationSnapshot initialSnapshot =
        InstallerEngine::installationSnapshot(destination.url, allowedBundleIds);
    InstallAttemptResult result;
    result.version = release.version;
    // A region switch takes precedence: an app with another bundle id is "region_replace" even
    // though the snapshot also says that something exists there.
    result.installationType = replacesRegion(destination, release, entry) ? "region_replace"
                              : initialSnapshot.exists                    ? "overwrite"
                                                                          : "fresh";
    result.locationType = locationType(destination);
    if (state.telemetry)
        state.telemetry->setInstallationContext(result.installationType, initialSnapshot.version,
                                                result.locationType);

    // The payload: a verified cached copy (hashed again), or a fresh download.
    state.setStage(TelemetryStage::payloadVerifyHash);
    auto lookup = [release, entry](VerificationCancellation& handle) {
        return InstallerEngine::cachedArchive(release, entry, &handle);
    };
    // No value means that a download is needed. This is the plain variant of the step, so a
    // failing lookup does not empty the cache here.
    const std::optional<fs::path> cached = co_await verificationStep(lookup, token);
    const bool reused = cached.has_value();
    result.payloadSource = reused ? "verified_cache" : "fresh_download";
    if (state.telemetry) state.telemetry->setPayloadSource(result.payloadSource);
    state.setStage(TelemetryStage::diskCheck);
    auto capacity = [release, url = destination.url, reused] {
        // The last argument is true only when a download is still to come. Checking before the
        // transfer lets a shortage end the attempt early.
        InstallerEngine::checkInstallCapacity(release, url, !reused);
    };
    co_await InstallerEngine::onWorker(capacity);
    token.checkCancellation();
    fs::path archive;
    if (reused) {
        archive = *cached;
    } else {
        archive = co_await downloadIntoCache(release, state, token);
        // From here until the archive is marked as verified, the cache holds a file that has not
        // passed every check, so the flag asks for it to be dropped on cancellation.
        state.discardCachedArchiveOnCancel = true;
    }

    // Size and digest of a fresh download, then the app inside the mounted image.
    if (!reused) {
        state.setStage(TelemetryStage::payloadVerifyHash);
        auto hash = [archive, release](VerificationCancellation& handle) {
            InstallerEngine::verifyArchive(archive, release, handle);
        };
        co_await verificationStepDiscardingOnFailure(hash, token);
    }
    state.setStage(TelemetryStage::payloadVerifySignature);
    auto mount = [archive, release, entry](VerificationCancellation& handle) {
        return InstallerEngine::verifyAndMount(archive, release, entry, true, handle);
    };
    // Runs for a reused archive too, so a cached copy that fails here also empties the cache. The
    // mounted payload is kept in the state because detachPayload works from there.
    state.payload = co_await verificationStepDiscardingOnFailure(mount, token);
    if (!reused) {
        state.setStage(TelemetryStage::payloadLock);
        auto mark = [release, entry] { InstallerEngine::markCachedArchiveVerified(release, entry); };
        std::exception_ptr error;
        try {
            co_await InstallerEngine::onWorker(mark);
        } catch (...) {
            error = std::current_exception();
        }
        // The mark is set only after the hash and the mount have both succeeded. If marking fails
        // the cache is emptied, here without regard to a cancellation.
        if (error) {
            co_await discardCache();
            std::rethrow_exception(error);
        }
        state.discardCachedArchiveOnCancel = false;
    }

    // Nothing may have changed at the destination since the attempt looked.
    state.setStage(TelemetryStage::installStateCheck);
    // An app that appeared at an empty destination during the download, for example, makes the
    // snapshots differ, and the attempt stops before the install step.
    if (InstallerEngine::installationSnapshot(destination.url, allowedBundleIds) != initialSnapshot)
        throw InstallFailure::message(L10n::text("error.app_changed"));
    token.checkCancellation();

    state.setStage(TelemetryStage::installerExecution);
    if (state.telemetry) state.telemetry->beginInstall();
    auto install = [app = state.payload->appURL, url = destination.url, release, entry, tid,
                    hadApp = initialSnapshot.exists] {
        return InstallerEngine::install(app, url, release, entry, tid, hadApp);
    };
    result.installedApp = co_await InstallerEngine::onWorker(install);
    if (state.telemetry) state.telemetry->endInstall();
    // The app being installed lies inside the mounted image, so detaching has to wait for the
    // install; the archive behind the mount is discarded only after that.
    co_await state.detachPayload();
    if (!options.keepVerifiedCache) co_await discardCache();

    // Reported after the cleanup, so an exception from the cleanup takes the failure path without
    // a success having been sent first.
    if (state.telemetry) co_await state.telemetry->reportSuccess();
    InstallerLog::write("Installation attempt completed successfully");
    co_return result;
}

}  // namespace

QCoro::Task<InstallAttemptResult> runInstallAttempt(InstallAttemptOptions options,
                                                    platform::CancellationToken token)
{
    InstallerLog::write("Installation attempt started");
    AttemptState state;
    std::exception_ptr error;
    try {
        co_return co_await pipeline(options, state, token);
    } catch (...) {
        error = std::current_exception();
    }
    // Runs outside the handler because it is awaited. The state still holds whatever the pipeline
    // had set when it threw.
    co_await state.handleFailure(error, token.isCancelled());
    std::rethrow_exception(error);
}
