// The start of an install attempt: the configuration, the telemetry record,
// the manifest and release, the destination and what is installed there, and
// the question before an app is replaced or the region switched.
#include <QProgressBar>
#include <QPushButton>
#include <variant>

#include "app/attempt_state.h"
#include "app/installer_delegate.h"
#include "engine/installer_engine.h"
#include "foundation/installer_log.h"
#include "foundation/l10n.h"

namespace {

using Evidence = InstallationDestinationEvidence;

// Without a tid the telemetry record is created with no channel at all, rather than with one made
// of empty values.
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
    // An app is present: its bundle id tells the regions apart, so a different id from the
    // release's means a switch.
    if (const auto* app = std::get_if<Evidence::ExistingApp>(&evidence))
        return app->bundleId != release.bundleId;
    // No app is present, just a remembered path: the region stored with it is compared with the
    // entry's. This can be true while nothing is installed at the destination.
    if (const auto* vacant = std::get_if<Evidence::PersistedVacantPath>(&evidence))
        return vacant->region != entry.region;
    // Other evidence names no earlier region, so there is nothing to switch from.
    return false;
}

std::string locationType(const InstallationDestination& destination)
{
    const auto& evidence = destination.evidence.value();
    if (std::holds_alternative<Evidence::ExistingApp>(evidence)) return "existing";
    if (std::holds_alternative<Evidence::PersistedVacantPath>(evidence)) return "persisted";
    return "default";
}

}  // namespace

// Entered at launch and from the button. Everything up to scheduling the task runs in one
// main-thread step, and the phase has left idle by then, so a second call while an attempt runs
// returns at once.
void InstallerDelegate::beginInstall()
{
    Q_ASSERT(platform::isMainThread());
    if (phase != InstallationPhase::idle) return;
    try {
        // Returns immediately when the lock is already held. If taking it fails, the phase is
        // still idle and a later call can try again.
        acquireInstallerLockIfNeeded();
    } catch (...) {
        present(std::current_exception(), false);
        return;
    }
    setDetailsVisible(false, false);
    setContentHeight(compactContentHeight, true);
    button->setEnabled(false);
    button->hide();
    detailsButton->hide();
    logButton->hide();
    progress->setValue(0);
    updateStatus(L10n::text("status.checking"));
    InstallerLog::write("Installation attempt started");
    setPhase(InstallationPhase::checking);
    // Started on the next turn of the loop, so the handle is stored before
    // any of the attempt (or its end-of-attempt reset) runs.
    installationTask = platform::MainTask::schedule(
        [this](platform::CancellationToken token) -> QCoro::Task<void> { co_await runAttempt(token); });
}

// Owns the AttemptState that the stretches share by reference, so it must outlive each of them. A
// false from startAttempt is a refusal, not an error: it skips the other stretches and the error
// handler but still reaches the reset.
QCoro::Task<void> InstallerDelegate::runAttempt(platform::CancellationToken token)
{
    AttemptState attempt;
    std::exception_ptr error;
    try {
        if (co_await startAttempt(attempt, token)) {
            co_await acquirePayload(attempt, token);
            co_await verifyPayload(attempt, token);
            co_await completeAttempt(attempt, token);
        }
    } catch (...) {
        // C++ does not allow co_await inside a catch block, so the error is carried out and
        // handled below.
        error = std::current_exception();
    }
    if (error) co_await handleAttemptError(attempt, error, token);
    endOfAttemptReset();
}

// Returns true to go on and false when the user declines the replacement; failures and
// cancellations are thrown.
QCoro::Task<bool> InstallerDelegate::startAttempt(AttemptState& attempt, platform::CancellationToken token)
{
    attempt.entry = InstallerEngine::entry();
    const auto channel = channelOf(attempt.entry.tid);
    attempt.attemptTelemetry = TelemetryAttempt::create(attempt.entry.region, attempt.entry.kind, channel);
    // The delegate shares the record while the attempt runs and lets go of it in
    // endOfAttemptReset.
    activeTelemetry = attempt.attemptTelemetry;
    if (attempt.attemptTelemetry) {
        const auto telemetry = attempt.attemptTelemetry;
        co_await telemetry->reportStart();
    }

    attempt.setStage(TelemetryStage::manifestDownload);
    attempt.manifest = co_await InstallerEngine::manifest(attempt.entry, token);
    token.checkCancellation();
    attempt.setStage(TelemetryStage::manifestParse);
    std::tie(attempt.release, attempt.tid) =
        InstallerEngine::selectedRelease(attempt.manifest, attempt.entry);
    if (attempt.attemptTelemetry) attempt.attemptTelemetry->setTargetVersion(attempt.release.version);

    attempt.setStage(TelemetryStage::installStateCheck);
    attempt.destination = InstallerEngine::destination(attempt.entry, attempt.release);
    const auto& destination = *attempt.destination;
    InstallerLog::write("Resolved installation destination: " + destination.url.string());
    attempt.allowedBundleIds = InstallerEngine::supportedBundleIds(attempt.entry);
    // Taken before the user is asked anything. completeAttempt compares a fresh snapshot with this
    // one and refuses to install if they differ.
    attempt.initialSnapshot =
        InstallerEngine::installationSnapshot(destination.url, attempt.allowedBundleIds);
    // Both the app being installed and the one being replaced must quit. The set merges equal ids:
    // an overwrite gives one entry, a switch from another bundle id gives two.
    attempt.quitBundleIds = {attempt.release.bundleId};
    if (attempt.initialSnapshot.bundleId) attempt.quitBundleIds.insert(*attempt.initialSnapshot.bundleId);
    attempt.regionReplace = replacesRegion(destination, attempt.release, attempt.entry);
    // The region switch is tested first. An installed app with another bundle id is
    // "region_replace", one with the same id is "overwrite", and an empty destination with no
    // region change is "fresh".
    const std::string installationType = attempt.regionReplace            ? "region_replace"
                                         : attempt.initialSnapshot.exists ? "overwrite"
                                                                          : "fresh";
    if (attempt.attemptTelemetry)
        attempt.attemptTelemetry->setInstallationContext(installationType, attempt.initialSnapshot.version,
                                                         locationType(destination));

    // Keeps the question below from opening while the user is still answering the cancellation
    // prompt.
    co_await waitForCancellationDecision(token);
    if (!attempt.initialSnapshot.exists && !attempt.regionReplace) co_return true;

    auto alert = std::make_shared<platform::Alert>();
    // An existing app gets the replacement wording even when the region changes too. The region
    // wording is left for a remembered path with no app at it.
    if (attempt.initialSnapshot.exists) {
        alert->setMessageText(L10n::text("prompt.replace_title"));
        alert->setInformativeText(L10n::text("prompt.replace_existing"));
    } else {
        alert->setMessageText(L10n::text("prompt.switch_region_title"));
        alert->setInformativeText(L10n::format("prompt.region_restore_previous", destination.url.string()));
    }
    alert->addButton(L10n::text("action.continue"));
    alert->addButton(L10n::text("action.cancel"));
    reportCancellationOnNextAlert = true;
    const int response = co_await presentAlert(alert, true);
    // The first button added is "continue"; another response counts as declining.
    if (response == platform::Alert::firstButtonReturn) co_return true;
    InstallerLog::write("Installation canceled at replacement confirmation; exiting installer");
    // Nothing is thrown, so no failure is presented. endOfAttemptReset sees the flag and quits the
    // installer.
    terminateAfterCancellation = true;
    co_return false;
}
