#include "app/installer_delegate.h"
#include "app/installer_window.h"

QCoro::Task<int> InstallerDelegate::presentAlert(std::shared_ptr<platform::Alert> alert,
                                                 bool allowsCancellation)
{
    Q_ASSERT(platform::isMainThread());
    Q_ASSERT(window);
    const bool reportOnDecline = std::exchange(reportCancellationOnNextAlert, false);
    activeAlert = alert;
    activeAlertAllowsCancellation = allowsCancellation;

    platform::Continuation<int> answered;
    alert->beginSheet(window.get(), window->contentView(), [this, reportOnDecline, answered](int response) {
        platform::MainTask::schedule(
            [this, reportOnDecline, answered, response](platform::CancellationToken) -> QCoro::Task<void> {
                // Read now, not when the sheet began: the attempt may have ended meanwhile.
                if (reportOnDecline && response != platform::Alert::firstButtonReturn && activeTelemetry) {
                    const auto telemetry = activeTelemetry;
                    co_await telemetry->reportCancellation();
                }
                answered.resume(response);
            });
    });
    const int response = co_await answered;
    // Until here the ended sheet is still the active prompt: a termination
    // request meanwhile cancels through it rather than asking again.
    if (activeAlert == alert) {
        activeAlert.reset();
        activeAlertAllowsCancellation = false;
    }
    co_return response;
}
