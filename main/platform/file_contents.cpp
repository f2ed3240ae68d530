/*
 * Reads a regular file into a string through one descriptor: open, check kind and size with fstat,
 * then read to end of file. The unbounded overload passes the largest bound to the other. Any
 * failure throws, so a partial result is never returned.
 */
#include "platform/file_contents.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

#include "platform/unique_fd.h"

namespace platform {
namespace {

[[noreturn]] void fail(const std::filesystem::path& file, int error)
{
    throw std::filesystem::filesystem_error("Cannot read the file", file,
                                            std::error_code(error, std::generic_category()));
}

}  // namespace

std::string readFileContents(const std::filesystem::path& file)
{
    return readFileContents(file, std::numeric_limits<std::int64_t>::max());
}

std::string readFileContents(const std::filesystem::path& file, std::int64_t maximumBytes)
{
    // Non-blocking open so a pipe in the file's place cannot stall the caller.
    const UniqueFd fd(open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) fail(file, errno);
    // fstat on the open descriptor makes the checks apply to the very file that is read, even if
    // the path is replaced meanwhile.
    struct stat status {};
    if (fstat(fd.get(), &status) != 0) fail(file, errno);
    if (S_ISDIR(status.st_mode)) fail(file, EISDIR);
    if (!S_ISREG(status.st_mode)) fail(file, EINVAL);
    if (status.st_size > maximumBytes) fail(file, EFBIG);

    std::string contents;
    // The size only saves reallocations; the loop ends when read returns 0, so a file reporting
    // size 0 is still read whole.
    contents.reserve(static_cast<std::size_t>(status.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t count = read(fd.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) fail(file, errno);
        if (count == 0) return contents;
        // A file that grows while it is read is held to the bound too.
        if (count > maximumBytes - static_cast<std::int64_t>(contents.size())) fail(file, EFBIG);
        contents.append(buffer, static_cast<std::size_t>(count));
    }
}

}  // namespace platform
