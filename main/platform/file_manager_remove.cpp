// Removal through directory descriptors: a link inside the tree is unlinked,
// never followed, so removal cannot reach outside the tree.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_manager.h"
#include "platform/file_manager_detail.h"
#include "platform/tree_removal.h"

namespace platform::FileManager {

namespace detail {

// A directory with mode 0555 becomes 0755: only the owner's three bits are added and the other
// bits stay. Directories that already have all three, or belong to another user, are left alone. A
// failed chmod is not reported here.
void openUpIfOurs(int parent, const std::string& name, const struct stat& status)
{
    if ((status.st_mode & S_IRWXU) != S_IRWXU && status.st_uid == ::geteuid())
        ::fchmodat(parent, name.c_str(), (status.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
}

void removeEntry(int parent, const std::string& name, const std::filesystem::path& at)
{
    injectFault(Operation::remove, at);
    struct stat status {};
    if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        throwError("cannot remove", at, errno);
    if (S_ISDIR(status.st_mode)) {
        // Must come before the open: listing needs the owner's read bit, and unlinking the
        // children needs write and search.
        openUpIfOurs(parent, name, status);
        const UniqueFd directory(
            ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!directory) throwError("cannot open directory", at, errno);
        // The contents go first, since AT_REMOVEDIR takes only an empty directory.
        removeTreeContents(directory.get(), at);
        if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) throwError("cannot remove", at, errno);
        return;
    }
    if (::unlinkat(parent, name.c_str(), 0) != 0) throwError("cannot remove", at, errno);
}

}  // namespace detail

// An item that is itself a symbolic link loses just the link, because removeEntry examines the
// name without following it.
void removeItem(const std::filesystem::path& item)
{
    const detail::UniqueFd parent = detail::openParent(item);
    detail::removeEntry(parent.get(), detail::entryName(item), item);
}

}  // namespace platform::FileManager
