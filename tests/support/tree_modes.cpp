/*
 * Walks a tree and records the permission bits of what is not a symbolic link.
 */
#include "support/tree_modes.h"

#include <sys/stat.h>

namespace qb::test {

std::map<std::string, mode_t> modesBelow(const std::filesystem::path& root)
{
    std::map<std::string, mode_t> modes;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat status {};
        ::lstat(entry.path().c_str(), &status);
        // The mask drops the file type but keeps the setuid, setgid and sticky bits: 0100644
        // becomes 0644.
        if (!S_ISLNK(status.st_mode))
            modes[std::filesystem::relative(entry.path(), root).string()] = status.st_mode & 07777;
    }
    return modes;
}

}  // namespace qb::test
