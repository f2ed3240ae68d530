/*
 * Splits a path into parent and last name, then opens the parent and, relative to it, the
 * directory, so both descriptors belong to the same lookup. Links in the parent's path are
 * followed; one in the last name is not.
 */
#include "common/mount_point.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/tool_error.h"

namespace qbtools {

MountPoint openMountPoint(const std::filesystem::path& path)
{
    const auto absolute = std::filesystem::absolute(path).lexically_normal();
    MountPoint mountPoint;
    // Normalizing keeps a trailing slash, which leaves the filename empty: "/mnt/img/" gives the
    // name "img" and the parent "/mnt", as "/mnt/img" does. For "/" the name stays empty and is
    // refused below.
    mountPoint.name =
        absolute.has_filename() ? absolute.filename().string() : absolute.parent_path().filename().string();
    const auto parent =
        absolute.has_filename() ? absolute.parent_path() : absolute.parent_path().parent_path();
    if (mountPoint.name.empty() || mountPoint.name == "." || mountPoint.name == "..")
        throw ToolError("Invalid argument");
    mountPoint.parent = UniqueFd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!mountPoint.parent) throw ToolError(std::strerror(errno));
    mountPoint.directory = UniqueFd(openat(mountPoint.parent.get(), mountPoint.name.c_str(),
                                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!mountPoint.directory) throw ToolError(errno == ELOOP ? "Not a directory" : std::strerror(errno));
    if (fstat(mountPoint.directory.get(), &mountPoint.info) != 0) throw ToolError(std::strerror(errno));
    return mountPoint;
}

}  // namespace qbtools
