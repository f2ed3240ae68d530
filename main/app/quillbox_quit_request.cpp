// Asking a running Quillbox to quit before its bundle is replaced.
#include <map>

#include "app/installer_delegate.h"
#include "foundation/installer_log.h"
#include "foundation/l10n.h"
#include "platform/sleep.h"

// Collects the matches of all ids in a map keyed by process id, so a process found under two ids
// is listed, and later asked to quit, once. The result is in ascending order of process id.
std::vector<platform::RunningApplication> InstallerDelegate::runningApplications(
    const std::set<std::string>& bundleIds) const
{
    Q_ASSERT(platform::isMainThread());
    std::map<pid_t, platform::RunningApplication> byProcess;
    for (const auto& bundleId : bundleIds)
        for (auto& application : platform::runningApplications(bundleId))
            byProcess.insert_or_assign(application.processIdentifier(), application);
    std::vector<platform::RunningApplication> applications;
    applications.reserve(byProcess.size());
    for (auto& [pid, application] : byProcess) applications.push_back(application);
    return applications;
}

// Polls until no matching process is left. The check after the loop catches one that quits during
// the last sleep; with a poll count of zero it is the only check.
QCoro::Task<bool> InstallerDelegate::waitForApplicationsToQuit(std::set<std::string> bundleIds,
                                                               platform::CancellationToken token)
{
    for (int pass = 0; pass < timing_.quitPollCount; ++pass) {
        token.checkCancellation();
        if (runningApplications(bundleIds).empty()) co_return true;
        co_await platform::sleep(timing_.quitPollInterval, token);
    }
    token.checkCancellation();
    co_return runningApplications(bundleIds).empty();
}

// Repeats prompt, quit request and wait until nothing matching runs, which gives true, or the user
// declines, which gives false. After a wait that timed out, the prompt changes to its retry
// wording.
QCoro::Task<bool> InstallerDelegate::requestQuillboxQuit(std::set<std::string> bundleIds,
                                                         platform::CancellationToken token)
{
    bool firstPrompt = true;
    while (true) {
        // Comes before the process list is read, so the list is fresh however long this wait took.
        co_await waitForCancellationDecision(token);
        const auto apps = runningApplications(bundleIds);
        // Also ends the loop without another prompt when the user has quit the application by hand
        // between two rounds.
        if (apps.empty()) co_return true;

        auto alert = std::make_shared<platform::Alert>();
        alert->setStyle(platform::Alert::Style::informational);
        alert->setMessageText(L10n::text(firstPrompt ? "prompt.ready_title" : "prompt.running_title"));
        alert->setInformativeText(L10n::text(firstPrompt ? "prompt.ready_body" : "prompt.running_body"));
        alert->addButton(L10n::text(firstPrompt ? "action.quit_and_install" : "action.retry"));
        alert->addButton(L10n::text("action.cancel"));
        reportCancellationOnNextAlert = true;
        const int response = co_await presentAlert(alert, true);
        if (response != platform::Alert::firstButtonReturn) {
            InstallerLog::write("Installation canceled while waiting for Quillbox to quit");
            co_return false;
        }

        updateStatus(L10n::text("status.waiting_quit"));
        InstallerLog::write("Requesting Quillbox to quit before installation: processes=" +
                            std::to_string(apps.size()));
        // The list dates from before the prompt. A process started since then gets no request now,
        // but the wait below looks again and sees it, and the next round asks it too.
        for (const auto& app : apps) {
            // The answer is only logged. Whether the application has really gone is decided by the
            // wait, even after a refusal.
            const bool accepted = app.terminate();
            InstallerLog::write("Quit request sent: pid=" + std::to_string(app.processIdentifier()) +
                                ", accepted=" + (accepted ? "true" : "false"));
        }
        if (co_await waitForApplicationsToQuit(bundleIds, token)) {
            InstallerLog::write("Quillbox quit successfully; installation can continue");
            co_return true;
        }
        InstallerLog::write("Quillbox did not quit within 15 seconds");
        firstPrompt = false;
    }
}
