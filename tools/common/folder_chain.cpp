/*
 * Walks down and up a folder tree by descriptor, one name per step. Entering pushes the opened
 * folder with its device and inode and closes the one that drops out of the held window. Leaving
 * pops it, first reopening the folder above if that had been closed. Steps are relative to the
 * deepest folder, so they must nest.
 */
#include "common/folder_chain.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/tool_error.h"

namespace qbtools {
namespace {

// Descriptors held below the root; deeper trees reopen folders through "..".
constexpr std::size_t kHeldFolders = 16;

[[noreturn]] void failed(const std::string& name) { throw ToolError(name + ": " + std::strerror(errno)); }

// One name, never a path: nothing is resolved but the folder itself.
void requireName(const std::string& name)
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        throw ToolError(name + ": not a folder name");
}

}  // namespace

void FolderChain::enter(const std::string& name)
{
    requireName(name);
    UniqueFd fd(openat(current(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd || fstat(fd.get(), &info) != 0) failed(name);
    levels_.push_back({name, std::move(fd), info.st_dev, info.st_ino});
    // At 17 levels the index is 17 - 1 - 16 = 0, so the topmost folder closes and 16 stay open.
    if (levels_.size() > kHeldFolders) levels_[levels_.size() - 1 - kHeldFolders].fd.reset();
}

void FolderChain::enterMaking(const std::string& name, mode_t mode)
{
    requireName(name);
    // An existing entry of any kind passes here; enter then refuses what is not a folder.
    if (mkdirat(current(), name.c_str(), mode) != 0 && errno != EEXIST) failed(name);
    enter(name);
}

void FolderChain::leave()
{
    if (levels_.empty()) throw ToolError("no folder to leave");
    if (levels_.size() >= 2 && !levels_[levels_.size() - 2].fd) {
        Level& above = levels_[levels_.size() - 2];
        UniqueFd fd(openat(levels_.back().fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat info {};
        if (!fd || fstat(fd.get(), &info) != 0) failed(above.name);
        if (info.st_dev != above.device || info.st_ino != above.inode)
            throw ToolError(above.name + ": moved while being worked in");
        above.fd = std::move(fd);
    }
    // Popped last, so a failed reopening leaves the chain as it was.
    levels_.pop_back();
}

}  // namespace qbtools
