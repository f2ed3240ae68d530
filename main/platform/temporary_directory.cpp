#include "platform/temporary_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_manager.h"
#include "platform/home_directory.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

// A creation that loses a race with a sweep of another process starts again.
constexpr int kCreationAttempts = 8;
constexpr std::string_view kLockSuffix = ".lock";

// This process's folder under one base, with the lock that marks it in use.
struct ProcessFolder {
    std::filesystem::path container;  // the user's folder, or its mkdtemp stand-in
    bool fallback = false;
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
    pid_t owner = 0;  // a forked child that inherits the folder never removes it
    UniqueFd lock;
};

std::mutex foldersMutex;
std::map<std::filesystem::path, ProcessFolder> folders;  // by base

[[noreturn]] void refuse(const std::filesystem::path& directory, const std::string& why, int error)
{
    throw std::system_error(error, std::generic_category(),
                            "The temporary directory " + directory.string() + " " + why);
}

std::string userFolderName() { return "quillbox-" + std::to_string(::geteuid()); }

// "<pid>-XXXXXX"
bool isProcessFolderName(std::string_view name)
{
    const std::size_t dash = name.find('-');
    if (dash == 0 || dash == std::string_view::npos || name.size() - dash - 1 != 6) return false;
    for (std::size_t i = 0; i < dash; ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return name.find('/') == std::string_view::npos;
}

// "quillbox-<uid>-XXXXXX"
bool isFallbackName(std::string_view name)
{
    const std::string prefix = userFolderName() + "-";
    return name.starts_with(prefix) && name.size() == prefix.size() + 6;
}

bool isPrivateDirectory(const struct stat& status)
{
    return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 07777) == 0700;
}

// mkdir's and mkdtemp's modes pass the umask, which may have narrowed them.
void makePrivate(const std::filesystem::path& directory)
{
    const UniqueFd fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) (void)::fchmod(fd.get(), 0700);
}

std::filesystem::path temporaryBase()
{
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir && tmpdir[0] == '/') {
        std::filesystem::path base = std::filesystem::path(tmpdir).lexically_normal();
        if (!base.has_filename() && base != base.root_path())
            base = base.parent_path();  // drop the trailing separator
        return base;
    }
    // Beside the installer's cache, on its volume.
    const std::filesystem::path library = homeDirectory() / "Library";
    std::filesystem::path caches = library / "Caches";
    for (const auto& directory : {library, caches})
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
            refuse(caches, "cannot be created", errno);
    return caches;
}

// The user's folder of the fixed name, made when missing; absent when the
// name is taken by anything but a private directory of the user's.
std::optional<std::filesystem::path> userFolder(const std::filesystem::path& base)
{
    const std::filesystem::path folder = base / userFolderName();
    if (::mkdir(folder.c_str(), 0700) == 0)
        makePrivate(folder);
    else if (errno != EEXIST)
        return std::nullopt;
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0 || !isPrivateDirectory(status)) return std::nullopt;
    return folder;
}

std::filesystem::path fallbackFolder(const std::filesystem::path& base)
{
    std::string pattern = (base / (userFolderName() + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) refuse(base / userFolderName(), "cannot be created", errno);
    makePrivate(pattern);
    return pattern;
}

// Makes "<pid>-XXXXXX" in `container` and takes its lock. The lock file is
// created new and locked before the folder counts as ours, and the folder is
// checked once more afterwards: a sweep in another process that judged it
// abandoned in between wins, and this one starts again under a new name.
std::optional<ProcessFolder> makeProcessFolder(const std::filesystem::path& container, int* error)
{
    std::string pattern = (container / (std::to_string(::getpid()) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        *error = errno;
        return std::nullopt;
    }
    ProcessFolder folder;
    folder.container = container;
    folder.path = pattern;
    makePrivate(folder.path);
    struct stat made {};
    if (::lstat(folder.path.c_str(), &made) != 0) return std::nullopt;
    const std::string lockPath = folder.path.string() + std::string(kLockSuffix);
    folder.lock =
        UniqueFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!folder.lock || ::flock(folder.lock.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
    struct stat lock {};
    struct stat lockAtPath {};
    struct stat now {};
    if (::fstat(folder.lock.get(), &lock) != 0 || ::lstat(lockPath.c_str(), &lockAtPath) != 0 ||
        lock.st_ino != lockAtPath.st_ino || lock.st_dev != lockAtPath.st_dev ||
        ::lstat(folder.path.c_str(), &now) != 0 || now.st_ino != made.st_ino || now.st_dev != made.st_dev ||
        !isPrivateDirectory(now))
        return std::nullopt;
    folder.device = now.st_dev;
    folder.inode = now.st_ino;
    folder.owner = ::getpid();
    return folder;
}

ProcessFolder newProcessFolder(const std::filesystem::path& base)
{
    int error = EEXIST;
    for (int attempt = 0; attempt < kCreationAttempts; ++attempt) {
        const std::optional<std::filesystem::path> own = userFolder(base);
        const std::filesystem::path container = own ? *own : fallbackFolder(base);
        if (auto folder = makeProcessFolder(container, &error)) {
            folder->fallback = !own;
            return std::move(*folder);
        }
    }
    refuse(base / userFolderName(), "cannot be created", error);
}

bool stillOurs(const ProcessFolder& folder)
{
    struct stat status {};
    return ::lstat(folder.path.c_str(), &status) == 0 && status.st_dev == folder.device &&
           status.st_ino == folder.inode && isPrivateDirectory(status);
}

std::vector<std::string> namesIn(int directory)
{
    std::vector<std::string> names;
    const int listing = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return names;
    DIR* stream = ::fdopendir(listing);
    if (!stream) {
        ::close(listing);
        return names;
    }
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(stream);
    return names;
}

bool sameEntry(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the process folder `name` of `container` (with everything in it,
// or only when empty) and then its lock, while holding that lock; `lock` must
// name the lock file at this moment.
void removeAbandoned(int containerFd, const std::filesystem::path& container, const std::string& name,
                     int lock, bool withContents)
{
    struct stat lockStatus {};
    struct stat lockAtPath {};
    const std::string lockName = name + std::string(kLockSuffix);
    if (::fstat(lock, &lockStatus) != 0 || !S_ISREG(lockStatus.st_mode) || lockStatus.st_uid != ::geteuid() ||
        ::fstatat(containerFd, lockName.c_str(), &lockAtPath, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameEntry(lockStatus, lockAtPath))
        return;  // another sweep got there first
    struct stat folder {};
    if (::fstatat(containerFd, name.c_str(), &folder, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISDIR(folder.st_mode) || folder.st_uid != ::geteuid()) return;
        if (!withContents) {
            // Not empty: someone else's doing; leave it as it was found, without a lock.
            if (::unlinkat(containerFd, name.c_str(), AT_REMOVEDIR) != 0) {
                (void)::unlinkat(containerFd, lockName.c_str(), 0);
                return;
            }
        } else {
            try {
                FileManager::removeItem(container / name);
            } catch (const std::exception&) {
                return;  // the lock stays, so a later sweep tries again
            }
        }
    }
    (void)::unlinkat(containerFd, lockName.c_str(), 0);
}

// Removes what processes that no longer run left in `container`: each process
// folder whose lock nobody holds, and folders that never got a lock (their
// maker stopped before taking one; the lock name is claimed first, so a maker
// still at work sees it and starts again elsewhere).
void sweep(const std::filesystem::path& container, const std::string& ownName)
{
    const UniqueFd containerFd(::open(container.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!containerFd) return;
    const std::vector<std::string> names = namesIn(containerFd.get());
    const std::set<std::string> present(names.begin(), names.end());
    for (const std::string& name : names) {
        if (!isProcessFolderName(name) || name == ownName) continue;
        const std::string lockName = name + std::string(kLockSuffix);
        // Nothing is ever put in a folder before its lock is held, so one
        // without a lock is only ever removed when empty.
        const bool locked = present.count(lockName) != 0;
        const UniqueFd lock(locked ? ::openat(containerFd.get(), lockName.c_str(),
                                                O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                                     : ::openat(containerFd.get(), lockName.c_str(),
                                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its process runs
        removeAbandoned(containerFd.get(), container, name, lock.get(), locked);
    }
    // Locks whose folder is gone already.
    for (const std::string& name : names) {
        if (!name.ends_with(kLockSuffix)) continue;
        const std::string folder = name.substr(0, name.size() - kLockSuffix.size());
        if (!isProcessFolderName(folder) || folder == ownName || present.count(folder)) continue;
        const UniqueFd lock(
            ::openat(containerFd.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0)
            removeAbandoned(containerFd.get(), container, folder, lock.get(), true);
    }
}

// mkdtemp stand-ins for the user's folder that earlier processes made; each
// is swept and removed once empty.
void sweepFallbackFolders(const std::filesystem::path& base, const std::filesystem::path& ownContainer)
{
    const UniqueFd baseFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!baseFd) return;
    for (const std::string& name : namesIn(baseFd.get())) {
        struct stat status {};
        if (!isFallbackName(name) || base / name == ownContainer ||
            ::fstatat(baseFd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !isPrivateDirectory(status))
            continue;
        sweep(base / name, {});
        (void)::unlinkat(baseFd.get(), name.c_str(), AT_REMOVEDIR);  // only when empty
    }
}

// At a normal exit the process's own folders go, with whatever is left in them.
void removeOwnFolders()
{
    const std::lock_guard guard(foldersMutex);
    for (auto& [base, folder] : folders) {
        if (folder.owner != ::getpid() || !stillOurs(folder)) continue;
        try {
            FileManager::removeItem(folder.path);
        } catch (const std::exception&) {
            continue;  // the lock is released all the same; a later sweep finishes
        }
        struct stat lock {};
        struct stat lockAtPath {};
        const std::string lockPath = folder.path.string() + std::string(kLockSuffix);
        if (::fstat(folder.lock.get(), &lock) == 0 && ::lstat(lockPath.c_str(), &lockAtPath) == 0 &&
            sameEntry(lock, lockAtPath))
            (void)::unlink(lockPath.c_str());
        if (folder.fallback) (void)::rmdir(folder.container.c_str());
    }
    folders.clear();
}

}  // namespace

std::filesystem::path temporaryDirectory()
{
    const std::filesystem::path base = temporaryBase();
    std::filesystem::path container;
    std::filesystem::path path;
    bool created = false;
    bool fallback = false;
    {
        const std::lock_guard guard(foldersMutex);
        auto found = folders.find(base);
        if (found == folders.end() || !stillOurs(found->second)) {
            // A folder that went away is given up: its lock goes with it.
            if (found != folders.end()) folders.erase(found);
            found = folders.emplace(base, newProcessFolder(base)).first;
            created = true;
            // Registered after the file manager's own statics exist, so it runs before they go.
            static const bool removalAtExit = std::atexit(removeOwnFolders) == 0;
            (void)removalAtExit;
        }
        container = found->second.container;
        path = found->second.path;
        fallback = found->second.fallback;
    }
    sweep(container, path.filename().string());
    if (created && fallback) sweepFallbackFolders(base, container);
    return path;
}

}  // namespace platform
