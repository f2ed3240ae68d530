#pragma once

// The record the disk-image stand-in keeps beside each mount point it
// attached, ".<mount point name>.hdiutil-attached" in the same directory. The
// stand-in writes it (tools/common/mount_record) and the file manager's copy
// reads it, so a copy out of a mounted image gets the image's own modes while
// the mounted tree itself stays without write bits.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct StandInMountRecord {
    std::uint64_t device = 0;  // identity of the mount point directory
    std::uint64_t inode = 0;
    mode_t mode = 0;  // the mount point's own mode before the attach
    // Each member's mode as the image gives it, by its path below the mount
    // point ("App.app/Contents"); absent until the attach has completed.
    std::optional<std::map<std::string, mode_t>> memberModes;
};

// The reader refuses a larger record, so the writer must not make one: an
// image whose record would pass it is refused by the attach.
inline constexpr std::int64_t kStandInMountRecordSizeLimit = std::int64_t{64} << 20;
// At most what a record takes besides its members' lines.
std::int64_t standInMountRecordHeadSizeBound();
// At most what one member whose path has `pathLength` bytes adds to a record.
std::int64_t standInMountRecordMemberSizeBound(std::size_t pathLength);

// The record's name beside a mount point named `mountPointName`.
std::string standInMountRecordName(std::string_view mountPointName);

std::string encodeStandInMountRecord(const StandInMountRecord& record);

// Absent for anything that is not a whole, well-formed record.
std::optional<StandInMountRecord> decodeStandInMountRecord(std::string_view text);

// The record of the mount point named `mountPointName` in the directory
// `parentFd`: a regular file (not a link) owned by the effective user. Absent
// when there is none or it cannot be read.
std::optional<StandInMountRecord> readStandInMountRecord(int parentFd, const std::string& mountPointName);

// The attached stand-in volume that holds `item` (the item itself or one of
// the directories above it), judged by a record whose identity matches the
// directory. The item's own final link is not followed.
struct StandInVolume {
    std::filesystem::path mountPoint;
    std::filesystem::path itemPath;  // `item` below the mount point ("" for the mount point)
    StandInMountRecord record;
};
std::optional<StandInVolume> standInVolumeHolding(const std::filesystem::path& item);

}  // namespace platform
