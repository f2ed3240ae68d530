#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "foundation/release.h"

namespace InstallerEngine {

// What the capacity check needs to know about the volume holding a directory.
struct VolumeCapacity {
    std::optional<std::string> identifier;          // equal texts: the same volume
    std::optional<std::int64_t> availableCapacity;  // bytes the user can still fill
};

// Throws the platform's error when the directory cannot be examined.
using VolumeCapacityQuery = std::function<VolumeCapacity(const std::filesystem::path& directory)>;

// The file system's own answer.
VolumeCapacity localVolumeCapacity(const std::filesystem::path& directory);

// Makes sure the attempt can finish: room for the download (when one is
// needed) in the user's temporary directory, room for the installed app where
// it goes, and write access to the directory that will hold it. Sizes whose
// sums leave the 64-bit range count as more room than any volume has.
// Throws InstallFailure (no stage) or the volume query's error unchanged;
// logs one line on success.
void checkInstallCapacity(const Release& release, const std::filesystem::path& destination,
                          bool requiresDownload,
                          const VolumeCapacityQuery& volumeQuery = localVolumeCapacity);

}  // namespace InstallerEngine
