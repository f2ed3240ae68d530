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
    const auto clearRecord = [this, alert] {
        if (activeAlert == alert) {
            activeAlert.reset();
            activeAlertAllowsCancellation = false;
        }
    };
    alert->beginSheet(
        window.get(), window->contentView(), [this, clearRecord, reportOnDecline, answered](int response) {
            // The record goes with the sheet: a termination request that comes
            // while the answer is still being reported must not find an ended
            // prompt and cancel once more.
            clearRecord();
            platform::MainTask::schedule([this, reportOnDecline, answered,
                                          response](platform::CancellationToken) -> QCoro::Task<void> {
                if (reportOnDecline && response != platform::Alert::firstButtonReturn && activeTelemetry) {
                    const auto telemetry = activeTelemetry;
                    co_await telemetry->reportCancellation();
                }
                answered.resume(response);
            });
        });
    const int response = co_await answered;
    clearRecord();
    co_return response;
}
