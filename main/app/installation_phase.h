#pragma once

#include <string_view>

// Where the current install attempt stands, seen from the window.
enum class InstallationPhase {
    idle,
    checking,
    downloading,
    verifying,
    waitingForQuit,
    installing,
    canceling
};

// Whether a termination request may ask to cancel the attempt in this phase.
constexpr bool canCancel(InstallationPhase phase)
{
    return phase == InstallationPhase::checking || phase == InstallationPhase::downloading ||
           phase == InstallationPhase::verifying || phase == InstallationPhase::waitingForQuit;
}

// The case name, as the log shows it.
std::string_view phaseName(InstallationPhase phase);
