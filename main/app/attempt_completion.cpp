// The end of an attempt: the running app quit, the destination checked
// again, the install, the clean-ups, and the installed app opened.
#include <QLabel>
#include <QProgressBar>
#include <QTimer>

#include "app/attempt_state.h"
#include "app/installer_delegate.h"
#include "engine/installer_engine.h"
#include "foundation/install_failure.h"
#include "foundation/installer_log.h"
#include "foundation/l10n.h"
#include "platform/application_launcher.h"

namespace {

// Nothing may have changed at the destination since the attempt looked.
void checkDestinationUnchanged(const AttemptState& attempt)
{
    const auto fresh =
        InstallerEngine::installationSnapshot(attempt.destination->url, attempt.allowedBundleIds);
    if (!(fresh == attempt.initialSnapshot)) throw InstallFailure::message(L10n::text("error.app_changed"));
}

}  // namespace

QCoro::Task<void> InstallerDelegate::completeAttempt(AttemptState& attempt, platform::CancellationToken token)
{
    updateStatus(L10n::text("status.ready"));
    attempt.setStage(TelemetryStage::installStateCheck);
    bool quit = co_await requestQuillboxQuit(attempt.quitBundleIds, token);
    if (quit) {
        checkDestinationUnchanged(attempt);
        co_await waitForCancellationDecision(token);
        quit = co_await requestQuillboxQuit(attempt.quitBundleIds, token);
    }
    if (!quit) {
        // Declined: the installer quits once the attempt has ended.
        co_await detachPayload(attempt);
        terminateAfterCancellation = true;
        co_return;
    }
    co_await advance(InstallationPhase::installing, token);
    // The last quit question and a cancellation confirmation holding the gate
    // may each have been open for any time: look once more, right before
    // installing over the destination.
    checkDestinationUnchanged(attempt);

    updateStatus(L10n::text("status.installing"));
    attempt.setStage(TelemetryStage::installerExecution);
    if (attempt.attemptTelemetry) attempt.attemptTelemetry->beginInstall();
    auto install = [app = attempt.payload->appURL, url = attempt.destination->url, release = attempt.release,
                    entry = attempt.entry, tid = attempt.tid, hadApp = attempt.initialSnapshot.exists] {
        return InstallerEngine::install(app, url, release, entry, tid, hadApp);
    };
    attempt.installedURL = co_await InstallerEngine::onWorker(install);
    if (attempt.attemptTelemetry) attempt.attemptTelemetry->endInstall();
    co_await detachPayload(attempt);
    co_await discardCachedArchiveOnWorker();

    updateStatus(L10n::text("status.complete"));
    progress->setValue(100);
    metrics->setText(QString::fromStdString(L10n::text("status.installed_opening")));
    attempt.setStage(TelemetryStage::installerLaunch);
    if (!platform::openApplication(attempt.installedURL))
        throw InstallFailure::message(L10n::text("error.open_failed"));
    if (attempt.attemptTelemetry) {
        const auto telemetry = attempt.attemptTelemetry;
        co_await telemetry->reportSuccess();
    }
    InstallerLog::write("Installation attempt completed successfully");
    QTimer::singleShot(timing_.quitDelayAfterSuccess, this, [this] { terminate(); });
}
