#pragma once

#include <filesystem>

#include "foundation/installation_destination_evidence.h"

// The app bundle path to create or replace, and why it was chosen.
struct InstallationDestination {
    std::filesystem::path url;
    InstallationDestinationEvidence evidence;
};
