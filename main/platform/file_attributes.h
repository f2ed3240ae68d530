#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace platform {

// File times keep the file system's full nanosecond precision, so two dates
// compare exactly.
using FileTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// What the file system reports about the entry a path names. A final symbolic
// link is described itself, never followed.
struct FileAttributes {
    bool isDirectory = false;
    bool isSymbolicLink = false;
    bool isRegularFile = false;
    std::uint64_t fileNumber = 0;        // inode number
    std::uint64_t volumeIdentifier = 0;  // device of the file system holding the entry
    FileTime modificationDate{};
};

// lstat(2) of the path; throws std::filesystem::filesystem_error.
FileAttributes attributesOfItem(const std::filesystem::path& path);

// Whether any entry is at the path (a dangling symbolic link counts).
bool itemExists(const std::filesystem::path& path) noexcept;

// Whether the current user may write to the path, as access(2) with W_OK
// judges it (a read-only file system makes everything unwritable).
bool isWritableFile(const std::filesystem::path& path) noexcept;

}  // namespace platform
