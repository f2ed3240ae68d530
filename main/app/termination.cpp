/*
 * Decides what a quit event, a window close and a termination request may do. Each tries the same
 * steps in order: let an open alert absorb the request, ask for cancellation if the phase permits,
 * go ahead when idle, or else show the in-progress notice. A granted quit event goes on to
 * terminate(), which repeats the decision before it shuts down.
 */
#include "app/installer_delegate.h"
#include "foundation/installer_log.h"
#include "platform/quit_event_listener.h"

void InstallerDelegate::handleQuitEvent()
{
    Q_ASSERT(platform::isMainThread());
    // Written by any process: a second instance appends it to the holder's
    // log, which never loses a line to it.
    InstallerLog::write("System Quit event received");
    if (dismissActiveAlertAndCancelForTermination()) return;
    if (canCancel(phase)) {
        requestCancellationForTermination();
        return;
    }
    if (phase != InstallationPhase::idle) {
        showInstallationInProgressNotice();
        return;
    }
    terminate();
}

bool InstallerDelegate::windowShouldClose()
{
    Q_ASSERT(platform::isMainThread());
    if (dismissActiveAlertAndCancelForTermination()) return false;
    if (canCancel(phase)) {
        requestCancellationForTermination();
        return false;
    }
    if (phase == InstallationPhase::idle) return true;
    showInstallationInProgressNotice();
    return false;
}

InstallerDelegate::TerminateReply InstallerDelegate::applicationShouldTerminate()
{
    Q_ASSERT(platform::isMainThread());
    if (dismissActiveAlertAndCancelForTermination()) return TerminateReply::cancel;
    if (canCancel(phase)) {
        requestCancellationForTermination();
        return TerminateReply::cancel;
    }
    if (phase == InstallationPhase::idle) return TerminateReply::now;
    showInstallationInProgressNotice();
    return TerminateReply::cancel;
}

bool InstallerDelegate::applicationShouldTerminateAfterLastWindowClosed() const
{
    // A plain query of the phase: unlike the handlers above it dismisses no alert and starts no
    // cancellation.
    return phase == InstallationPhase::idle;
}

void InstallerDelegate::applicationWillTerminate()
{
    Q_ASSERT(platform::isMainThread());
    quitEvents_.reset();
    logIfHoldingLock("Installer session ended");
}

void InstallerDelegate::terminate()
{
    Q_ASSERT(platform::isMainThread());
    if (terminated_) return;
    if (applicationShouldTerminate() != TerminateReply::now) return;
    // Set before the shutdown steps, so a nested call to terminate() from one of them returns at
    // once.
    terminated_ = true;
    applicationWillTerminate();
    exitApplication_();
}
