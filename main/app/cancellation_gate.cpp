/*
 * Holds a running attempt at its checkpoints while the user decides whether to cancel it, and
 * passes a confirmed cancel on to the work in progress. Asking raises cancellationDecisionPending,
 * and the attempt parks on that flag the next time it calls advance or
 * waitForCancellationDecision. finishCancellationDecision lowers the flag and wakes what is
 * parked, either to go on or with a CancellationError. The cancel itself must come before that
 * call, so that a woken attempt already finds its token cancelled. The shared state has no lock
 * and relies on staying on the main thread.
 */
#include <QCoreApplication>

#include "app/installer_delegate.h"
#include "app/installer_window.h"
#include "foundation/installer_log.h"
#include "foundation/l10n.h"
#include "platform/cancellation_error.h"

namespace {

// Both arguments are L10n keys, not finished texts. The caller adds the buttons, whose order
// decides the response codes.
std::shared_ptr<platform::Alert> informationalAlert(const std::string& title, const std::string& body)
{
    auto alert = std::make_shared<platform::Alert>();
    alert->setStyle(platform::Alert::Style::informational);
    alert->setMessageText(L10n::text(title));
    alert->setInformativeText(L10n::text(body));
    return alert;
}

}  // namespace

// The token is checked on both sides of the wait, since the attempt may be cancelled while it is
// parked.
QCoro::Task<void> InstallerDelegate::waitForCancellationDecision(platform::CancellationToken token)
{
    Q_ASSERT(platform::isMainThread());
    token.checkCancellation();
    if (!cancellationDecisionPending) co_return;
    // Parked in the same main-thread step that saw the pending flag.
    platform::Continuation<> decided;
    cancellationDecisionWaiters.push_back(decided);
    co_await decided;
    token.checkCancellation();
}

// The phase moves on after the decision. If the prompt opens during downloading, the phase stays
// downloading until the user chooses to continue; a cancel throws and leaves it unchanged.
QCoro::Task<void> InstallerDelegate::advance(InstallationPhase next, platform::CancellationToken token)
{
    co_await waitForCancellationDecision(token);
    token.checkCancellation();
    setPhase(next);
}

void InstallerDelegate::finishCancellationDecision(bool cancelInstallation)
{
    Q_ASSERT(platform::isMainThread());
    // The first answer counts; later calls do nothing.
    if (!cancellationDecisionPending) return;
    cancellationDecisionPending = false;
    // The list is emptied before anything is resumed, because a woken coroutine may park again and
    // change the list during the loop.
    auto waiters = std::exchange(cancellationDecisionWaiters, {});
    for (const auto& waiter : waiters) {
        if (cancelInstallation)
            waiter.resumeThrowing(platform::CancellationError());
        else
            waiter.resume();
    }
}

// With an attempt running, this just signals it, and endOfAttemptReset quits once the clean-up is
// done. Without one, it quits by itself.
void InstallerDelegate::cancelActiveAttemptAndExit(const std::string& reason)
{
    Q_ASSERT(platform::isMainThread());
    InstallerLog::write(reason);
    const bool attemptRuns = installationTask.isValid();
    terminateAfterCancellation = true;
    setPhase(InstallationPhase::canceling);
    showStatus(L10n::text("status.canceling"));
    // The token is noticed at checkpoints; the two handles reach a transfer or a verification that
    // is already under way.
    if (installationTask.isValid()) installationTask.cancel();
    if (downloadCancellation) downloadCancellation->cancel();
    if (verificationCancellation) verificationCancellation->cancel();
    if (attemptRuns) return;
    // No attempt to wait for: quit from the main loop.
    terminateAfterCancellation = false;
    // No endOfAttemptReset will follow, so the canceling phase, which disables the close button,
    // is undone here.
    setPhase(InstallationPhase::idle);
    QMetaObject::invokeMethod(
        this, [this] { terminate(); }, Qt::QueuedConnection);
}

bool InstallerDelegate::dismissActiveAlertAndCancelForTermination()
{
    Q_ASSERT(platform::isMainThread());
    if (!activeAlertAllowsCancellation) return false;
    if (!activeAlert) return false;
    // A copy of its own, since activeAlert may change once the decision wakes other code.
    const auto alert = activeAlert;
    cancelActiveAttemptAndExit("Termination requested while an installer prompt was open");
    // Decided before the sheet closes. If the abort response then reaches the prompt's task, its
    // "continue" answer finds nothing pending.
    finishCancellationDecision(true);
    alert->endSheet(platform::Alert::abortResponse);
    return true;
}

void InstallerDelegate::requestCancellationForTermination()
{
    Q_ASSERT(platform::isMainThread());
    if (!canCancel(phase)) return;
    if (activeAlert) return;
    if (cancellationPromptTask.isValid()) return;
    auto alert = informationalAlert("prompt.cancel_title", phase == InstallationPhase::waitingForQuit
                                                               ? "prompt.cancel_ready_body"
                                                               : "prompt.cancel_body");
    alert->addButton(L10n::text("action.cancel_install"));
    alert->addButton(L10n::text("action.continue_install"));
    // Raised before the task is scheduled, so the attempt already stops at its next checkpoint
    // while the sheet is still on its way.
    cancellationDecisionPending = true;
    cancellationPromptTask =
        platform::MainTask::schedule([this, alert](platform::CancellationToken token) -> QCoro::Task<void> {
            if (!token.isCancelled()) {
                const int response = co_await presentAlert(alert, true);
                // A cancelled token means the attempt ended first, and
                // dismissPendingCancellationPromptAfterAttemptEnds has settled the decision.
                if (!token.isCancelled()) {
                    if (response == platform::Alert::firstButtonReturn) {
                        // The phase name is built before the call changes the phase, so the log
                        // says "downloading", for example, and not "canceling".
                        cancelActiveAttemptAndExit("User requested installation cancellation during " +
                                                   std::string(phaseName(phase)));
                        finishCancellationDecision(true);
                    } else {
                        finishCancellationDecision(false);
                    }
                }
            }
            cancellationPromptTask = {};
        });
}

// Leaves the pending flag alone, so the attempt keeps running behind this notice.
void InstallerDelegate::showInstallationInProgressNotice()
{
    Q_ASSERT(platform::isMainThread());
    if (activeAlert) return;
    if (installationNoticeTask.isValid()) return;
    InstallerLog::write("Termination blocked while an installation attempt is active");
    auto alert = informationalAlert("prompt.installing_title", "prompt.installing_body");
    alert->addButton(L10n::text("action.ok"));
    installationNoticeTask =
        platform::MainTask::schedule([this, alert](platform::CancellationToken) -> QCoro::Task<void> {
            co_await presentAlert(alert, false);
            installationNoticeTask = {};
        });
}

void InstallerDelegate::dismissPendingCancellationPromptAfterAttemptEnds()
{
    Q_ASSERT(platform::isMainThread());
    if (!cancellationDecisionPending) return;
    InstallerLog::write("Installation attempt ended while cancellation confirmation was pending");
    // Cancelled before the sheet is ended, so the prompt's task ignores the response that closing
    // it produces.
    if (cancellationPromptTask.isValid()) cancellationPromptTask.cancel();
    if (activeAlertAllowsCancellation && activeAlert)
        activeAlert->endSheet(platform::Alert::secondButtonReturn);
    finishCancellationDecision(false);
}
