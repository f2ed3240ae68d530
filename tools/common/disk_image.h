#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/stand_in_mount_record.h"

namespace qbtools {

enum class ImageFormat {
    Iso9660,  // ISO 9660 with Rock Ridge: modes, long names and links kept
    Tar,      // POSIX tar
};

// Extracts the ISO 9660 or tar image into the existing empty directory
// `mountPoint` and makes the tree read-only. A member that is absolute, climbs
// with "..", passes through or is a link leading outside, is a device node,
// FIFO or socket, or repeats an earlier name rejects the whole image before
// anything is written, and so does an image whose members (by their headers)
// would leave less than platform::minimumSpareCapacity free on the mount
// point's volume. Any failed or short write fails the attach and removes what
// was written. Set-id and sticky bits are dropped. A record beside the mount
// point marks it attached and keeps each member's mode as the image gives it.
// An image whose record would pass `recordSizeLimit` is refused before
// anything is written. Throws ToolError.
void attachImage(const std::filesystem::path& image, const std::filesystem::path& mountPoint,
                 std::int64_t recordSizeLimit = platform::kStandInMountRecordSizeLimit);

// Removes what attachImage put at `mountPoint`, leaving the empty directory
// with its former mode. Refuses a directory that attachImage did not attach.
// Throws ToolError.
void detachImage(const std::filesystem::path& mountPoint);

// Writes an image holding the contents of `sourceFolder` (modes, links as
// links) to `image`, which must not exist yet. Throws ToolError.
void createImage(const std::filesystem::path& sourceFolder, const std::filesystem::path& image,
                 ImageFormat format = ImageFormat::Iso9660);

}  // namespace qbtools
