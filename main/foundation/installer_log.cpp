/*
 * Keeps a text log that reset starts afresh and write extends. Both hold one mutex while they work
 * through helpers that throw, and both turn a std::exception into a system-log line. write builds
 * the whole record first, recreates the file if needed, then appends; the file is opened anew for
 * each record, so no descriptor is kept between calls.
 */
#include "foundation/installer_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <system_error>

#include "foundation/widgets_prevention.h"
#include "platform/atomic_file.h"
#include "platform/home_directory.h"
#include "platform/iso8601.h"
#include "platform/system_log.h"

namespace InstallerLog {
namespace {

// Serialises reset and every write in the process; not recursive, and nothing
// done under it logs.
std::mutex& logMutex()
{
    static std::mutex mutex;
    return mutex;
}

[[noreturn]] void fail(const char* what, int error)
{
    throw std::filesystem::filesystem_error(what, url(), std::error_code(error, std::generic_category()));
}

std::string record(std::string_view message)
{
    std::string text = platform::iso8601Timestamp() + " ";
    text.reserve(text.size() + message.size() + 1);
    for (char c : message) {
        text += c;
        // The message "a\nb" is stored as "<timestamp> a\n    b\n", so an unindented line marks
        // the start of a record.
        if (c == '\n') text += "    ";
    }
    text += '\n';
    return text;
}

void setPrivatePermissions()
{
    // chmod sets exactly this mode, whatever the process umask is.
    if (::chmod(url().c_str(), 0600) != 0) fail("cannot set the log's permissions", errno);
}

void createEmptyLog()
{
    std::filesystem::create_directories(url().parent_path());
    platform::writeFileAtomically(url(), "", 0600);
    setPrivatePermissions();
}

void append(const std::string& bytes)
{
    // Without O_CREAT a missing file is an error, so write makes sure of the file first. O_APPEND
    // puts the bytes at the current end.
    int fd = ::open(url().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) fail("cannot open the log", errno);
    std::string_view rest = bytes;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        // A signal interrupted the call before anything was written, so the same bytes are tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            int error = errno;
            ::close(fd);
            fail("cannot write to the log", error);
        }
        // write may accept fewer bytes than offered: if 60 of 100 go out, the next pass sends the
        // remaining 40.
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);  // an error on close is ignored
}

void reportToSystemLog(const char* prefix, const std::exception& error) noexcept
{
    platform::systemLog(std::string(prefix) + error.what());
}

}  // namespace

const std::filesystem::path& url()
{
    static const std::filesystem::path path =
        platform::homeDirectory() / "Library/Logs/Quillbox/installer.log";
    return path;
}

void reset() noexcept
{
    std::lock_guard lock(logMutex());
    try {
        std::filesystem::create_directories(url().parent_path());
        platform::writeFileAtomically(url(), platform::iso8601Timestamp() + " Installer session started\n",
                                      0600);
        setPrivatePermissions();
    } catch (const std::exception& error) {
        reportToSystemLog("Quillbox Installer could not initialize its log: ", error);
    }
}

void write(std::string_view message) noexcept
{
    std::lock_guard lock(logMutex());
    try {
        const std::string bytes = record(message);
        struct stat status {};
        // The file may have been removed since the last record, and append would then fail to open
        // it.
        if (::stat(url().c_str(), &status) != 0) createEmptyLog();
        append(bytes);
    } catch (const std::exception& error) {
        reportToSystemLog("Quillbox Installer could not write its log: ", error);
    }
}

}  // namespace InstallerLog
