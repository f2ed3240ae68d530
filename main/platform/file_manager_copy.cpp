// Recursive copy that works entry by entry through directory descriptors, so
// no symbolic link in the source tree is ever followed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <vector>

#include "platform/file_manager.h"
#include "platform/file_manager_detail.h"
#include "platform/stand_in_mount_record.h"

namespace platform::FileManager {

namespace detail {

namespace {

// Where a copy's modes come from. Out of a mounted stand-in image they are the
// image's own: the mounted tree has no write bits, so it cannot be changed by
// accident between its verification and the copy, and its record keeps what
// the image said. Only write bits come back, and only for an entry whose other
// bits are still as the image gave them.
struct ModeSource {
    const std::map<std::string, mode_t>* imageModes = nullptr;  // by path below the mount point

    mode_t modeFor(const std::string& imagePath, mode_t onDisk) const
    {
        const mode_t own = onDisk & 07777;
        if (!imageModes) return own;
        const auto found = imageModes->find(imagePath);
        if (found == imageModes->end() || (found->second & 07777 & ~mode_t{0222}) != own) return own;
        return own | (found->second & 0222);
    }
};

// A child's path below the mount point.
std::string imagePathOf(const std::string& parentPath, const std::string& name)
{
    return parentPath.empty() ? name : parentPath + "/" + name;
}

void copyTree(int sourceParent, const std::string& name, const std::filesystem::path& source,
              int targetParent, const std::string& targetName, const std::filesystem::path& target,
              bool* created, const ModeSource& modes, const std::string& imagePath);

constexpr size_t kFallbackChunkBytes = 1 << 20;
constexpr size_t kCopyRangeRequestBytes = size_t{1} << 30;

void writeAll(int out, const char* data, size_t length, const std::filesystem::path& at)
{
    while (length > 0) {
        const ssize_t written = ::write(out, data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            throwError("cannot write", at, errno);
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
}

// copy_file_range lets the kernel copy (or share extents) without a trip
// through user space; file systems that refuse it get a plain read/write loop
// that continues from where it stopped.
void copyData(int in, int out, const std::filesystem::path& source, const std::filesystem::path& target)
{
    for (;;) {
        const ssize_t copied = ::copy_file_range(in, nullptr, out, nullptr, kCopyRangeRequestBytes, 0);
        if (copied > 0) continue;
        if (copied == 0) return;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL || errno == EPERM)
            break;
        throwError("cannot copy", source, target, errno);
    }
    std::vector<char> buffer(kFallbackChunkBytes);
    for (;;) {
        const ssize_t read = ::read(in, buffer.data(), buffer.size());
        if (read < 0) {
            if (errno == EINTR) continue;
            throwError("cannot read", source, errno);
        }
        if (read == 0) return;
        writeAll(out, buffer.data(), static_cast<size_t>(read), target);
    }
}

void copyLink(int sourceParent, const std::string& name, const struct stat& status, int targetParent,
              const std::string& targetName, const std::filesystem::path& source,
              const std::filesystem::path& target, bool* created)
{
    std::vector<char> linkTarget(static_cast<size_t>(status.st_size > 0 ? status.st_size : 255) + 1);
    for (;;) {
        const ssize_t length = ::readlinkat(sourceParent, name.c_str(), linkTarget.data(), linkTarget.size());
        if (length < 0) throwError("cannot read link", source, errno);
        if (static_cast<size_t>(length) < linkTarget.size()) {
            linkTarget[static_cast<size_t>(length)] = '\0';
            break;
        }
        linkTarget.resize(linkTarget.size() * 2);
    }
    if (::symlinkat(linkTarget.data(), targetParent, targetName.c_str()) != 0)
        throwError("cannot create link", target, errno);
    if (created) *created = true;
    const timespec times[2] = {status.st_atim, status.st_mtim};
    if (::utimensat(targetParent, targetName.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throwError("cannot set times", target, errno);
}

void copyFile(int sourceParent, const std::string& name, const struct stat& status, int targetParent,
              const std::string& targetName, const std::filesystem::path& source,
              const std::filesystem::path& target, bool* created, const ModeSource& modes,
              const std::string& imagePath)
{
    // O_NONBLOCK: should the entry have become a FIFO since it was examined,
    // opening it must not hang.
    UniqueFd in(
        ::openat(sourceParent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!in) throwError("cannot open", source, errno);
    struct stat opened {};
    if (::fstat(in.get(), &opened) != 0) throwError("cannot examine", source, errno);
    if (!S_ISREG(opened.st_mode) || opened.st_ino != status.st_ino || opened.st_dev != status.st_dev)
        throwError("changed while being copied", source, EAGAIN);
    UniqueFd out(::openat(targetParent, targetName.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!out) throwError("cannot create", target, errno);
    if (created) *created = true;
    copyData(in.get(), out.get(), source, target);
    // Starts writing the data out now, so the flush before the copy is relied
    // on finds most of it on disk already. Failures show up at that flush.
    ::sync_file_range(out.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
    if (::fchmod(out.get(), modes.modeFor(imagePath, opened.st_mode)) != 0)
        throwError("cannot set permissions", target, errno);
    const timespec times[2] = {opened.st_atim, opened.st_mtim};
    if (::futimens(out.get(), times) != 0) throwError("cannot set times", target, errno);
    if (::close(out.release()) != 0) throwError("cannot write", target, errno);
}

void copyDirectory(int sourceParent, const std::string& name, const struct stat& status, int targetParent,
                   const std::string& targetName, const std::filesystem::path& source,
                   const std::filesystem::path& target, bool* created, const ModeSource& modes,
                   const std::string& imagePath)
{
    UniqueFd from(::openat(sourceParent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!from) throwError("cannot open directory", source, errno);
    // Owner-only while it fills up; its own mode comes last, so a read-only
    // source directory can still be populated.
    if (::mkdirat(targetParent, targetName.c_str(), S_IRWXU) != 0)
        throwError("cannot create directory", target, errno);
    if (created) *created = true;
    UniqueFd to(::openat(targetParent, targetName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!to) throwError("cannot open directory", target, errno);
    for (const std::string& child : entryNames(from.get(), source))
        copyTree(from.get(), child, source / child, to.get(), child, target / child, nullptr, modes,
                 imagePathOf(imagePath, child));
    if (::fchmod(to.get(), modes.modeFor(imagePath, status.st_mode)) != 0)
        throwError("cannot set permissions", target, errno);
    const timespec times[2] = {status.st_atim, status.st_mtim};
    if (::futimens(to.get(), times) != 0) throwError("cannot set times", target, errno);
}

void copyTree(int sourceParent, const std::string& name, const std::filesystem::path& source,
              int targetParent, const std::string& targetName, const std::filesystem::path& target,
              bool* created, const ModeSource& modes, const std::string& imagePath)
{
    injectFault(Operation::copy, target);
    struct stat status {};
    if (::fstatat(sourceParent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        throwError("cannot examine", source, errno);
    if (S_ISLNK(status.st_mode))
        copyLink(sourceParent, name, status, targetParent, targetName, source, target, created);
    else if (S_ISREG(status.st_mode))
        copyFile(sourceParent, name, status, targetParent, targetName, source, target, created, modes,
                 imagePath);
    else if (S_ISDIR(status.st_mode))
        copyDirectory(sourceParent, name, status, targetParent, targetName, source, target, created, modes,
                      imagePath);
    else
        throwError("cannot copy a special file", source, ENOTSUP);
}

}  // namespace

void copyEntry(int sourceParent, const std::string& name, const std::filesystem::path& source,
               int targetParent, const std::string& targetName, const std::filesystem::path& target,
               bool* created)
{
    copyTree(sourceParent, name, source, targetParent, targetName, target, created, ModeSource{}, {});
}

}  // namespace detail

void copyItem(const std::filesystem::path& source, const std::filesystem::path& destination)
{
    const detail::UniqueFd sourceParent = detail::openParent(source);
    const std::string sourceName = detail::entryName(source);
    const detail::UniqueFd targetParent = detail::openParent(destination);
    const std::string targetName = detail::entryName(destination);
    struct stat existing {};
    if (::fstatat(targetParent.get(), targetName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
        detail::throwError("cannot copy", source, destination, EEXIST);
    const std::optional<StandInVolume> volume = standInVolumeHolding(source);
    detail::ModeSource modes;
    if (volume && volume->record.memberModes) modes.imageModes = &*volume->record.memberModes;
    bool created = false;
    try {
        detail::copyTree(sourceParent.get(), sourceName, source, targetParent.get(), targetName, destination,
                         &created, modes, volume ? volume->itemPath.string() : std::string());
    } catch (...) {
        if (created) {
            try {
                detail::removeEntry(targetParent.get(), targetName, destination);
            } catch (...) {
                // The copy's own error is the one that matters.
            }
        }
        throw;
    }
}

}  // namespace platform::FileManager
