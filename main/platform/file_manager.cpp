/*
 * Creates directories, sets permissions and tests existence, and supplies the detail helpers that
 * split a path into parent descriptor and entry name, list a directory and make temporary names.
 * The operations that change something call injectFault before they act, so a throwing hook leaves
 * the disk as it was. The hook is shared by all threads: a mutex guards it, and an atomic flag
 * spares callers the lock while none is set.
 */
#include "platform/file_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/file_manager_detail.h"

namespace platform::FileManager {

namespace {

std::mutex hookMutex;
FaultHook faultHook;
std::atomic<bool> hookSet{false};

// Strips trailing separators so "/a/b/" names the entry "b".
std::filesystem::path withoutTrailingSeparator(std::filesystem::path item)
{
    while (!item.empty() && item.filename().empty() && item != item.root_path()) item = item.parent_path();
    return item;
}

}  // namespace

namespace detail {

void injectFault(Operation operation, const std::filesystem::path& item)
{
    if (!hookSet.load(std::memory_order_acquire)) return;
    // The hook is copied under the lock but called outside it, so it may itself call setFaultHook
    // or another operation without deadlock.
    FaultHook hook;
    {
        std::lock_guard lock(hookMutex);
        hook = faultHook;
    }
    if (hook) hook(operation, item);
}

std::string entryName(const std::filesystem::path& item)
{
    std::string name = withoutTrailingSeparator(item).filename().string();
    // The root path and an empty path have no filename and are refused here along with the dot
    // names.
    if (name.empty() || name == "." || name == "..") throwError("not an entry name", item, EINVAL);
    return name;
}

UniqueFd openParent(const std::filesystem::path& item)
{
    // "/a/b/" gives "/a", and a bare "b" gives an empty parent, which becomes the current
    // directory.
    std::filesystem::path parent = withoutTrailingSeparator(item).parent_path();
    if (parent.empty()) parent = ".";
    // O_PATH needs no read permission on the directory; the descriptor serves as a base for the
    // *at calls but cannot be listed.
    UniqueFd fd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) throwError("cannot open directory", parent, errno);
    return fd;
}

std::vector<std::string> entryNames(int directory, const std::filesystem::path& at)
{
    // fdopendir takes over its descriptor and closedir closes it, so a duplicate keeps the
    // caller's open. Both share one read position, which the listing moves.
    const int listing = ::fcntl(directory, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) throwError("cannot read directory", at, errno);
    DIR* stream = ::fdopendir(listing);
    if (!stream) {
        const int error = errno;
        ::close(listing);
        throwError("cannot read directory", at, error);
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(stream);
    if (error != 0) throwError("cannot read directory", at, error);
    return names;
}

std::string temporarySiblingName(const std::filesystem::path& item, std::string_view purpose)
{
    unsigned char random[8];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        throwError("cannot make a temporary name", item, errno ? errno : EIO);
    // The eight random bytes become 16 hex digits, with %02X keeping leading zeros: byte 10 gives
    // "0A". Nothing is created or checked for existence here.
    std::string name = ".quillbox-" + std::string(purpose) + "-";
    char hex[3];
    for (unsigned char byte : random) {
        std::snprintf(hex, sizeof hex, "%02X", byte);
        name += hex;
    }
    return name;
}

}  // namespace detail

void setFaultHook(FaultHook hook)
{
    std::lock_guard lock(hookMutex);
    hookSet.store(static_cast<bool>(hook), std::memory_order_release);
    faultHook = std::move(hook);
}

void createDirectory(const std::filesystem::path& directory, bool withIntermediateDirectories,
                     std::optional<mode_t> mode)
{
    detail::injectFault(Operation::createDirectory, directory);
    const std::filesystem::path target = withoutTrailingSeparator(directory);
    auto isDirectory = [](const std::filesystem::path& item) {
        struct stat status {};
        return ::stat(item.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
    };
    if (withIntermediateDirectories) {
        const std::filesystem::path parent = target.parent_path();
        // Recursion creates the topmost missing parent first. It stops at an existing directory,
        // at an empty parent of a relative path, or at the root, which is its own parent.
        if (!parent.empty() && parent != target && !isDirectory(parent))
            createDirectory(parent, true, std::nullopt);
    }
    if (::mkdir(target.c_str(), mode.value_or(0777)) != 0) {
        const int error = errno;
        // Also covers another process creating the directory first. An existing directory keeps
        // its permissions, even when a mode was given.
        if (error == EEXIST && withIntermediateDirectories && isDirectory(target)) return;
        detail::throwError("cannot create directory", target, error);
    }
    if (mode) {
        // mkdir's mode passed the umask, which can only have narrowed it.
        detail::UniqueFd fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // With umask 022, mkdir turns 0775 into 0755; fchmod ignores the umask and restores 0775.
        if (!fd || ::fchmod(fd.get(), *mode) != 0)
            detail::throwError("cannot set permissions", target, errno);
    }
}

void setPosixPermissions(const std::filesystem::path& item, mode_t mode)
{
    detail::injectFault(Operation::setPermissions, item);
    if (::fchmodat(AT_FDCWD, item.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0)
        detail::throwError("cannot set permissions", item, errno);
}

bool fileExists(const std::filesystem::path& item)
{
    struct stat status {};
    return ::stat(item.c_str(), &status) == 0;
}

}  // namespace platform::FileManager
