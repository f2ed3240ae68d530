#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "foundation/installation_snapshot.h"

namespace InstallerEngine {

// What sits at the destination: nothing, or an app bundle with an allowed
// identifier, described by its identity, file number and modification date so
// that a later snapshot shows any replacement. Throws InstallFailure (no
// stage) for any other item; a failing attribute read passes unchanged.
InstallationSnapshot installationSnapshot(const std::filesystem::path& url,
                                          const std::set<std::string>& allowedBundleIds);

}  // namespace InstallerEngine
