/*
 * Replaces a file by filling a hidden sibling and renaming it over the target. The order matters:
 * the bytes are flushed before the rename makes them visible, and the folder is flushed after it.
 * An error up to the rename closes the descriptor, removes the sibling and leaves the target as it
 * was.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "platform/file_manager.h"
#include "platform/file_manager_detail.h"
#include "platform/uuid.h"

namespace platform {
namespace {

// The error number comes in as an argument, so errno is read before building the exception can
// change it.
[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error)
{
    throw std::filesystem::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

void writeAll(int fd, std::string_view bytes, const std::filesystem::path& path)
{
    while (!bytes.empty()) {
        // One write may take only part of the bytes: if 4 of 10 go out, the next round sends the
        // remaining 6.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot write file", path, errno);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode)
{
    // "dir/a.json" becomes "dir/.a.json.<uuid>.tmp". Staying in the same folder keeps both names
    // on one file system, which rename requires.
    const std::filesystem::path temporary =
        target.parent_path() / ("." + target.filename().string() + "." + uuidString() + ".tmp");
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) fail("cannot create temporary file", temporary, errno);
    try {
        // The creation mask may have narrowed the mode; the file gets exactly `mode`.
        if (::fchmod(fd, mode) != 0) fail("cannot set file permissions", temporary, errno);
        writeAll(fd, bytes, temporary);
        if (::fsync(fd) != 0) fail("cannot flush file", temporary, errno);
        if (::close(fd) != 0) {
            // The descriptor counts as gone even when close fails; closing it again in the handler
            // could hit a number another thread has since been given.
            fd = -1;
            fail("cannot close file", temporary, errno);
        }
        fd = -1;
        FileManager::detail::injectFault(FileManager::Operation::writeFile, target);
        if (::rename(temporary.c_str(), target.c_str()) != 0) fail("cannot replace file", target, errno);
    } catch (...) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        throw;
    }
    // The rename itself lasts only once the folder's entry is on disk.
    FileManager::synchronize(target.parent_path().empty() ? "." : target.parent_path());
}

}  // namespace platform
