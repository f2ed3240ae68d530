/*
 * Works out how many bytes an install needs and compares them with the free space on the temporary
 * directory's volume and on the volume of the destination's parent. Sums go through plus, which
 * turns an overflow into an absent value; that absence spreads through later sums, and meets never
 * accepts it. Space is checked before write access, so a full disk is reported ahead of a
 * permission error.
 */
#include "engine/capacity_check.h"

#include <algorithm>

#include "engine/widgets_prevention.h"
#include "foundation/install_failure.h"
#include "foundation/installer_log.h"
#include "foundation/l10n.h"
#include "platform/file_attributes.h"
#include "platform/path_utilities.h"
#include "platform/temporary_directory.h"
#include "platform/volume_info.h"

namespace InstallerEngine {
namespace {

constexpr std::int64_t minimumMargin = std::int64_t{1} << 26;  // 64 MiB
constexpr std::int64_t marginDivisor = 10;

// A requirement is absent once a sum leaves the 64-bit range: no volume meets it.
using Requirement = std::optional<std::int64_t>;

Requirement plus(Requirement a, Requirement b)
{
    std::int64_t sum = 0;
    if (!a || !b || __builtin_add_overflow(*a, *b, &sum)) return std::nullopt;
    return sum;
}

bool meets(const std::optional<std::int64_t>& capacity, const Requirement& requirement)
{
    // An unknown capacity fails too; exactly enough passes.
    return capacity && requirement && *capacity >= *requirement;
}

}  // namespace

VolumeCapacity localVolumeCapacity(const std::filesystem::path& directory)
{
    const platform::VolumeInfo volume = platform::volumeInfo(directory);
    return {std::to_string(volume.identifier), volume.availableCapacity};
}

void checkInstallCapacity(const Release& release, const std::filesystem::path& destination,
                          bool requiresDownload, const VolumeCapacityQuery& volumeQuery)
{
    const Requirement total = plus(release.size, release.installedSize);
    // The larger of 64 MiB and a tenth of the total: 200 MiB to download and 500 MiB installed
    // give 70 MiB, while totals below 640 MiB get the flat 64 MiB.
    const Requirement margin =
        total ? Requirement(std::max(minimumMargin, *total / marginDivisor)) : Requirement();

    const std::filesystem::path temporary = platform::temporaryDirectory();
    const std::filesystem::path parent = platform::standardizedPath(destination).parent_path();
    const VolumeCapacity temporaryVolume = volumeQuery(temporary);
    const VolumeCapacity parentVolume = volumeQuery(parent);

    const Requirement downloadRequirement = requiresDownload ? plus(margin, release.size) : margin;
    const Requirement destinationRequirement = plus(margin, release.installedSize);
    // Two absent identifiers also compare equal, so such volumes are charged as one.
    const bool sameVolume = temporaryVolume.identifier == parentVolume.identifier;
    // With the figures above and a download, a shared volume needs 70 + 200 + 500 = 770 MiB;
    // separate volumes need 270 and 570 MiB.
    const Requirement temporaryRequirement =
        sameVolume ? plus(downloadRequirement, release.installedSize) : downloadRequirement;

    // On one volume the temporary requirement stands for both, but a
    // destination requirement out of range is unmeetable all the same.
    if (!meets(temporaryVolume.availableCapacity, temporaryRequirement) ||
        (sameVolume && !destinationRequirement))
        throw InstallFailure::message(L10n::text("error.disk_download"));
    if (!sameVolume && !meets(parentVolume.availableCapacity, destinationRequirement))
        throw InstallFailure::message(L10n::text("error.disk_install"));
    if (!platform::isWritableFile(parent))
        throw InstallFailure::message(L10n::format("error.permission", parent.string()));

    // Both values are present here, since the checks above threw for an absent one.
    InstallerLog::write("Disk capacity verified: temporaryRequired=" + std::to_string(*temporaryRequirement) +
                        ", destinationRequired=" + std::to_string(*destinationRequirement));
}

}  // namespace InstallerEngine
