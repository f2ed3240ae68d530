/*
 * Gives each phase its log name and ties a phase change to the window's close button. setPhase
 * disables the button for installing and canceling and enables it again for the other phases.
 */
#include "app/installation_phase.h"

#include "app/installer_delegate.h"
#include "app/installer_window.h"

std::string_view phaseName(InstallationPhase phase)
{
    switch (phase) {
        case InstallationPhase::idle:
            return "idle";
        case InstallationPhase::checking:
            return "checking";
        case InstallationPhase::downloading:
            return "downloading";
        case InstallationPhase::verifying:
            return "verifying";
        case InstallationPhase::waitingForQuit:
            return "waitingForQuit";
        case InstallationPhase::installing:
            return "installing";
        case InstallationPhase::canceling:
            return "canceling";
    }
    // Reached by a value outside the enumeration.
    return "idle";
}

void InstallerDelegate::setPhase(InstallationPhase next)
{
    Q_ASSERT(platform::isMainThread());
    phase = next;
    const bool closingBlocked = next == InstallationPhase::installing || next == InstallationPhase::canceling;
    // There is no window to update before buildWindow has run.
    if (window) window->setCloseButtonEnabled(!closingBlocked);
}
