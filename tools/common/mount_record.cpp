/*
 * Keeps the record file beside a mount point through its life: created exclusively at first, later
 * replaced by a renamed new file, and finally removed. Names and encoding come from the platform
 * functions, and file operations are relative to the parent's descriptor. The exclusive creation
 * also acts as a lock, since a second writer finds the name taken.
 */
#include "common/mount_record.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/file_access.h"
#include "common/tool_error.h"

namespace qbtools {
namespace {

// Holds off the signals that stop a tool (a cancelled attach gets SIGTERM), so
// a record is never left created but unwritten: detach could not read it.
class QuitSignalsBlocked {
public:
    QuitSignalsBlocked()
    {
        sigset_t quit;
        sigemptyset(&quit);
        for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&quit, signal);
        // The old mask is saved so that the destructor restores exactly what was blocked before; a
        // signal that arrived meanwhile stays pending and is delivered then.
        sigprocmask(SIG_BLOCK, &quit, &previous_);
    }
    ~QuitSignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    QuitSignalsBlocked(const QuitSignalsBlocked&) = delete;
    QuitSignalsBlocked& operator=(const QuitSignalsBlocked&) = delete;

private:
    sigset_t previous_{};
};

// A fixed name, so that a later completion or removal can find a replacement left behind.
std::string replacementName(const std::string& mountPointName)
{
    return platform::standInMountRecordName(mountPointName) + ".new";
}

// Creates `name` afresh with the whole text; nothing is left on failure.
void writeNewFile(int parentFd, const std::string& name, const std::string& text)
{
    const UniqueFd fd(
        openat(parentFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw ToolError(errno == EEXIST ? "Resource busy" : std::string(std::strerror(errno)));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(fd.get(), text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // A write of zero bytes sets no errno, so EIO stands in. The value is saved before
            // unlinkat, which may change it.
            const int error = written < 0 ? errno : EIO;
            unlinkat(parentFd, name.c_str(), 0);
            throw ToolError(std::strerror(error));
        }
        // A write may take part of the text; the loop goes on from the first byte not yet written.
        done += static_cast<std::size_t>(written);
    }
}

}  // namespace

void writeMountRecord(int parentFd, const std::string& mountPointName, const MountRecord& record)
{
    // Held until the function returns, so it covers creation, writing and the cleanup after a
    // failure.
    const QuitSignalsBlocked blocked;
    writeNewFile(parentFd, platform::standInMountRecordName(mountPointName),
                 platform::encodeStandInMountRecord(record));
}

void completeMountRecord(int parentFd, const std::string& mountPointName, const MountRecord& record)
{
    const QuitSignalsBlocked blocked;
    const std::string replacement = replacementName(mountPointName);
    // Without this, a leftover would make the exclusive creation below fail as busy. The result is
    // ignored because there is usually nothing to remove.
    unlinkat(parentFd, replacement.c_str(), 0);  // one a stopped attach left
    writeNewFile(parentFd, replacement, platform::encodeStandInMountRecord(record));
    if (renameat(parentFd, replacement.c_str(), parentFd,
                 platform::standInMountRecordName(mountPointName).c_str()) != 0) {
        // Saved because the cleanup may overwrite errno; the old record stays in place when the
        // rename fails.
        const int error = errno;
        unlinkat(parentFd, replacement.c_str(), 0);
        throw ToolError(std::strerror(error));
    }
}

std::optional<MountRecord> readMountRecord(int parentFd, const std::string& mountPointName)
{
    return platform::readStandInMountRecord(parentFd, mountPointName);
}

void removeMountRecord(int parentFd, const std::string& mountPointName)
{
    // The replacement goes first, so an interruption between the two steps leaves the record
    // itself still marking the mount. Failures of either removal are not reported.
    unlinkat(parentFd, replacementName(mountPointName).c_str(), 0);
    unlinkat(parentFd, platform::standInMountRecordName(mountPointName).c_str(), 0);
}

}  // namespace qbtools
