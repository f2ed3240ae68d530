#pragma once

#include <cstdint>
#include <filesystem>

namespace platform {

// The file system (volume) that holds a path.
struct VolumeInfo {
    std::uint64_t identifier = 0;        // device number; equal for paths on one file system
    std::int64_t availableCapacity = 0;  // bytes an unprivileged user can still fill, saturated
    bool isReadOnly = false;             // mounted read-only
};

// The least a step that fills a volume leaves free on it: the floor of the
// install's capacity margin, and the room an unpacked disk image must leave.
inline constexpr std::int64_t minimumSpareCapacity = std::int64_t{1} << 26;  // 64 MiB

enum class FinalLink { follow, noFollow };

// Throws std::filesystem::filesystem_error when the path cannot be examined.
// With FinalLink::noFollow a final symbolic link is judged where it lies
// rather than where it points.
VolumeInfo volumeInfo(const std::filesystem::path& path, FinalLink finalLink = FinalLink::follow);

// The volume of an open descriptor; throws std::system_error.
VolumeInfo volumeInfo(int descriptor);

}  // namespace platform
