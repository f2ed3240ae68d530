#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/file_access.h"

namespace qbtools {

// An existing mount-point directory, opened without following a final link,
// with its parent (where the mount record lives).
struct MountPoint {
    UniqueFd parent;
    std::string name;
    UniqueFd directory;
    struct stat info {};
};

// Throws ToolError with the system's text ("No such file or directory", ...).
MountPoint openMountPoint(const std::filesystem::path& path);

}  // namespace qbtools
