/*
 * Declares the object behind the installer window: it answers close and quit requests, shows
 * prompts and runs one install attempt as a chain of coroutines. The requests and the attempt meet
 * in shared members, chiefly the phase, the active alert and the cancellation handles, so these
 * must be up to date whenever a coroutine suspends and the event loop can deliver a click or a
 * quit event. The template at the end runs a blocking verification on a worker and publishes a
 * handle through which it can be stopped meanwhile.
 */
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "app/installation_phase.h"
#include "app/progress_hand_off.h"
#include "engine/download_cancellation.h"
#include "engine/on_worker.h"
#include "engine/verification_cancellation.h"
#include "foundation/download_progress.h"
#include "foundation/installer_instance_lock.h"
#include "platform/cancellation_token.h"
#include "platform/continuation.h"
#include "platform/main_task.h"
#include "platform/main_thread.h"
#include "platform/running_applications.h"
#include "platform/window/alert.h"
#include "telemetry/telemetry_attempt.h"

class InstallerWindow;
class QFrame;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QVariantAnimation;
// Stays incomplete here because the attempt's stages take it by reference. The coroutine that owns
// it must therefore outlive each stage it awaits.
struct AttemptState;

namespace platform {
class QuitEventListener;
}

// Delays and intervals of the window and the attempt; the defaults are the
// program's own, tests pass shorter ones.
struct InstallerTiming {
    // Zero or less turns animated height changes into immediate ones.
    std::chrono::milliseconds animationDuration{200};
    std::chrono::milliseconds quitPollInterval{250};
    // With the interval above this bounds one wait for the desktop app: 60 passes of 250 ms make
    // 15 seconds. The log line in requestQuillboxQuit states that figure as fixed text, so change
    // them together.
    int quitPollCount = 60;
    std::chrono::milliseconds quitDelayAfterSuccess{1500};
    std::chrono::milliseconds verificationKillDelay = kVerificationKillDelay;
    std::chrono::milliseconds progressInterval = ProgressHandOff::kFrameInterval;
};

// The one object that owns the window, the prompts and the install attempt.
// Everything here runs on the main thread.
class InstallerDelegate : public QObject {
    Q_OBJECT
public:
    using Timing = InstallerTiming;
    // How a granted termination leaves the event loop.
    using ExitApplication = std::function<void()>;

    explicit InstallerDelegate(Timing timing = {}, ExitApplication exitApplication = {});
    // Not defined inline: InstallerWindow and QuitEventListener are only declared in this header,
    // and a unique_ptr needs the complete type to destroy its object.
    ~InstallerDelegate() override;
    InstallerDelegate(const InstallerDelegate&) = delete;
    InstallerDelegate& operator=(const InstallerDelegate&) = delete;

    // Application and window callbacks.
    void applicationDidFinishLaunching();
    void handleQuitEvent();
    bool windowShouldClose();
    enum class TerminateReply { cancel = 0, now = 1 };
    TerminateReply applicationShouldTerminate();
    bool applicationShouldTerminateAfterLastWindowClosed() const;
    void applicationWillTerminate();
    // The decision, then the end of the process's event loop when granted.
    void terminate();

    // Start-up.
    void acquireInstallerLockIfNeeded();
    void buildWindow();

    // Window layout and status.
    void layoutControls();
    void setContentHeight(int height, bool animated);
    void setDetailsVisible(bool visible, bool animated);
    void toggleDetails();
    void updateStatus(const std::string& text);
    void updateDownloadProgress(const DownloadProgress& value);
    void present(const std::exception_ptr& error, bool writeLog = true);
    std::string errorSummary(const std::string& description) const;
    void presentCanceledInstallation();
    void showLog();
    void closeWindow();

    void setPhase(InstallationPhase next);

    // Sheets.
    QCoro::Task<int> presentAlert(std::shared_ptr<platform::Alert> alert, bool allowsCancellation);

    // Quitting the running desktop app.
    std::vector<platform::RunningApplication> runningApplications(
        const std::set<std::string>& bundleIds) const;
    // The ids come by value so that the coroutine's frame holds its own copy, which stays valid
    // across suspensions whatever the caller does with its set.
    QCoro::Task<bool> waitForApplicationsToQuit(std::set<std::string> bundleIds,
                                                platform::CancellationToken token);
    QCoro::Task<bool> requestQuillboxQuit(std::set<std::string> bundleIds, platform::CancellationToken token);

    // Cancellation gate.
    QCoro::Task<void> waitForCancellationDecision(platform::CancellationToken token);
    QCoro::Task<void> advance(InstallationPhase next, platform::CancellationToken token);
    void finishCancellationDecision(bool cancelInstallation);
    // Runs the operation on a worker and gives back its result, or rethrows its exception after
    // cleaning up. The operation receives the cancellation handle by reference and may return
    // void.
    template <typename Operation>
    auto runCancellableVerification(Operation operation, platform::CancellationToken token)
        -> QCoro::Task<std::invoke_result_t<Operation&, VerificationCancellation&>>;
    void cancelActiveAttemptAndExit(const std::string& reason);
    bool dismissActiveAlertAndCancelForTermination();
    void requestCancellationForTermination();
    void showInstallationInProgressNotice();
    void dismissPendingCancellationPromptAfterAttemptEnds();

    // The install attempt.
    void beginInstall();

    const Timing& timing() const { return timing_; }

    // The shared state, in this order.
    std::unique_ptr<InstallerWindow> window;
    std::unique_ptr<InstallerInstanceLock> instanceLock;
    QLabel* icon;
    QLabel* status;
    QLabel* metrics;
    QProgressBar* progress;
    QPushButton* button;
    QPushButton* detailsButton;
    QPushButton* logButton;
    QFrame* detailsScroll;
    QPlainTextEdit* detailsText;
    bool detailsVisible = false;
    // Room for the icon, status, progress bar and metrics only. At 94 the metrics line spans 11 to
    // 29 above the bottom edge and would collide with the buttons, which span 20 to 54.
    const int compactContentHeight = 94;
    // Makes room for the button row: at 190 the metrics line ends 107 above the bottom edge, well
    // clear of the buttons' top at 54.
    const int actionContentHeight = 190;
    const int expandedContentHeight = 420;
    // Close and quit requests that no alert absorbs branch on this: a cancellable phase turns them
    // into a cancellation request, idle lets them through, and the rest show the in-progress
    // notice.
    InstallationPhase phase = InstallationPhase::idle;
    platform::MainTask installationTask;
    std::shared_ptr<DownloadCancellation> downloadCancellation;
    // Set by runCancellableVerification before its worker starts and cleared when the worker
    // returns or throws.
    std::shared_ptr<VerificationCancellation> verificationCancellation;
    bool terminateAfterCancellation = false;
    std::shared_ptr<platform::Alert> activeAlert;
    bool activeAlertAllowsCancellation = false;
    platform::MainTask cancellationPromptTask;
    bool cancellationDecisionPending = false;
    std::vector<platform::Continuation<>> cancellationDecisionWaiters;
    platform::MainTask installationNoticeTask;
    std::shared_ptr<TelemetryAttempt> activeTelemetry;
    // requestQuillboxQuit sets this directly before presenting its prompt, with no suspension in
    // between, so that it applies to that prompt and not to another alert.
    bool reportCancellationOnNextAlert = false;

private:
    // One button serves both: present() makes it retry the installation,
    // presentCanceledInstallation() makes it close the window. Title and action must be changed
    // together.
    enum class ButtonAction { beginInstall, closeWindow };
    void setButtonAction(ButtonAction action);
    // Writes the status line and its log line, whatever the phase.
    void showStatus(const std::string& text);
    void logIfHoldingLock(const std::string& message) const;

    // The attempt's body and its stretches; each throws what its steps throw.
    QCoro::Task<void> runAttempt(platform::CancellationToken token);
    QCoro::Task<bool> startAttempt(AttemptState& attempt, platform::CancellationToken token);
    QCoro::Task<void> acquirePayload(AttemptState& attempt, platform::CancellationToken token);
    QCoro::Task<std::filesystem::path> downloadIntoCache(AttemptState& attempt,
                                                         platform::CancellationToken token);
    QCoro::Task<void> verifyPayload(AttemptState& attempt, platform::CancellationToken token);
    QCoro::Task<void> completeAttempt(AttemptState& attempt, platform::CancellationToken token);
    QCoro::Task<void> detachPayload(AttemptState& attempt);
    QCoro::Task<void> handleAttemptError(AttemptState& attempt, std::exception_ptr error,
                                         platform::CancellationToken token);
    void endOfAttemptReset();

    Timing timing_;
    ExitApplication exitApplication_;
    std::unique_ptr<platform::QuitEventListener> quitEvents_;
    // Owned by the delegate as its QObject parent. A finished animation stays here until the next
    // setContentHeight call stops and deletes it.
    QVariantAnimation* heightAnimation_ = nullptr;
    // Makes terminate() run its shutdown and the exit callback once at most.
    bool terminated_ = false;
};

// Empties the payload cache on a utility worker; never fails.
QCoro::Task<void> discardCachedArchiveOnWorker();

template <typename Operation>
auto InstallerDelegate::runCancellableVerification(Operation operation, platform::CancellationToken token)
    -> QCoro::Task<std::invoke_result_t<Operation&, VerificationCancellation&>>
{
    using Result = std::invoke_result_t<Operation&, VerificationCancellation&>;
    Q_ASSERT(platform::isMainThread());
    auto handle = std::make_shared<VerificationCancellation>(timing_.verificationKillDelay);
    verificationCancellation = handle;
    std::exception_ptr error;
    // An optional of void is not allowed, so bool stands in for it. The optional also spares
    // Result a default constructor.
    std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;
    {
        // Fires at once when the attempt is already cancelled.
        const auto stop = token.onCancel([handle] { handle->cancel(); });
        // The closure shares ownership of the handle, so the worker can use it even if the member
        // is reset or replaced. It is mutable because the operation is called as a non-const
        // lvalue.
        auto work = [handle, operation]() mutable { return operation(*handle); };
        try {
            if constexpr (std::is_void_v<Result>) {
                co_await InstallerEngine::onWorker(work);
                result = true;
            } else {
                result = co_await InstallerEngine::onWorker(work);
            }
        } catch (...) {
            error = std::current_exception();
        }
    }
    // Reached after success and failure alike, because the exception was stored and not left to
    // propagate. Otherwise a later cancellation would address a verification that has already
    // ended.
    verificationCancellation.reset();
    // Must come before the result is read: after an exception the optional is empty, and
    // dereferencing it would be undefined.
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<Result>) co_return std::move(*result);
}
