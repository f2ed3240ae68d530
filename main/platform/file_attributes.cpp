/*
 * Answers questions about a path with one system call each. The lstat calls describe a final link
 * itself, while access follows it. Only attributesOfItem throws on failure; the other two return
 * false.
 */
#include "platform/file_attributes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {

FileAttributes attributesOfItem(const std::filesystem::path& path)
{
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0)
        throw std::filesystem::filesystem_error("Cannot read the attributes of the item", path,
                                                std::error_code(errno, std::generic_category()));
    FileAttributes attributes;
    attributes.isDirectory = S_ISDIR(status.st_mode);
    attributes.isSymbolicLink = S_ISLNK(status.st_mode);
    attributes.isRegularFile = S_ISREG(status.st_mode);
    attributes.fileNumber = status.st_ino;
    attributes.volumeIdentifier = status.st_dev;
    // Integer durations keep every digit: 5 s and 7 ns add up to 5000000007 ns.
    attributes.modificationDate = FileTime(std::chrono::seconds(status.st_mtim.tv_sec) +
                                           std::chrono::nanoseconds(status.st_mtim.tv_nsec));
    return attributes;
}

bool itemExists(const std::filesystem::path& path) noexcept
{
    struct stat status {};
    // Every lstat failure gives false, including a parent directory that may not be searched.
    return lstat(path.c_str(), &status) == 0;
}

bool isWritableFile(const std::filesystem::path& path) noexcept { return access(path.c_str(), W_OK) == 0; }

}  // namespace platform
