/*
 * Handles paths as text, going to the file system only to resolve links.
 */
#include "platform/path_utilities.h"

namespace platform {

bool isAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::filesystem::path standardizedPath(const std::filesystem::path& path)
{
    std::filesystem::path normal = path.lexically_normal();
    // "/a/b/" has an empty filename and becomes "/a/b"; "/" has no relative part and stays.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

std::filesystem::path resolvingSymlinksInPath(const std::filesystem::path& path)
{
    return standardizedPath(std::filesystem::weakly_canonical(path));
}

}  // namespace platform
