/*
 * Reads a file system's device number, free space and read-only flag with fstat and fstatvfs, for
 * a path or for a descriptor the caller already holds. Both forms hand their results to describe;
 * the path form opens a descriptor of its own and closes it whether the calls succeed or fail.
 */
#include "platform/volume_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace platform {
namespace {

[[noreturn]] void fail(const std::filesystem::path& path)
{
    throw std::filesystem::filesystem_error("Cannot read the volume of the item", path,
                                            std::error_code(errno, std::generic_category()));
}

std::int64_t saturatingProduct(std::uint64_t blocks, std::uint64_t blockSize)
{
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Dividing first finds the overflow without causing it: with blocks of 4096 bytes, a count
    // above 2251799813685247 gives the maximum.
    if (blockSize != 0 && blocks > limit / blockSize) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(blocks * blockSize);
}

VolumeInfo describe(const struct stat& status, const struct statvfs& volume)
{
    VolumeInfo info;
    info.identifier = status.st_dev;
    // f_bavail counts in units of f_frsize and leaves out the blocks reserved for privileged
    // users.
    info.availableCapacity = saturatingProduct(volume.f_bavail, volume.f_frsize);
    info.isReadOnly = (volume.f_flag & ST_RDONLY) != 0;
    return info;
}

}  // namespace

VolumeInfo volumeInfo(const std::filesystem::path& path, FinalLink finalLink)
{
    // One descriptor answers both questions about the same entry.
    const int flags = O_PATH | O_CLOEXEC | (finalLink == FinalLink::noFollow ? O_NOFOLLOW : 0);
    const int fd = open(path.c_str(), flags);
    if (fd < 0) fail(path);
    struct stat status {};
    struct statvfs volume {};
    if (fstat(fd, &status) != 0 || fstatvfs(fd, &volume) != 0) {
        // close may change errno, which fail reads for its error code.
        const int error = errno;
        close(fd);
        errno = error;
        fail(path);
    }
    close(fd);
    return describe(status, volume);
}

// The descriptor stays open and remains the caller's.
VolumeInfo volumeInfo(int descriptor)
{
    struct stat status {};
    struct statvfs volume {};
    if (fstat(descriptor, &status) != 0 || fstatvfs(descriptor, &volume) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot read the volume of the item");
    return describe(status, volume);
}

}  // namespace platform
