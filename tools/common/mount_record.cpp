#include "common/mount_record.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/file_access.h"
#include "common/tool_error.h"

namespace qbtools {
namespace {

constexpr char kMagic[] = "quillbox-attach 1";

// Holds off the signals that stop a tool (a cancelled attach gets SIGTERM), so
// a record is never left created but unwritten: detach could not read it.
class QuitSignalsBlocked {
public:
    QuitSignalsBlocked()
    {
        sigset_t quit;
        sigemptyset(&quit);
        for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&quit, signal);
        sigprocmask(SIG_BLOCK, &quit, &previous_);
    }
    ~QuitSignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    QuitSignalsBlocked(const QuitSignalsBlocked&) = delete;
    QuitSignalsBlocked& operator=(const QuitSignalsBlocked&) = delete;

private:
    sigset_t previous_{};
};

}  // namespace

std::string mountRecordName(const std::string& mountPointName)
{
    return "." + mountPointName + ".hdiutil-attached";
}

void writeMountRecord(int parentFd, const std::string& mountPointName, const MountRecord& record)
{
    const std::string name = mountRecordName(mountPointName);
    const QuitSignalsBlocked blocked;
    const UniqueFd fd(
        openat(parentFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) throw ToolError(errno == EEXIST ? "Resource busy" : std::string(std::strerror(errno)));
    char text[128];
    const int size = std::snprintf(
        text, sizeof text, "%s\n%llu %llu %o\n", kMagic, static_cast<unsigned long long>(record.device),
        static_cast<unsigned long long>(record.inode), static_cast<unsigned>(record.mode));
    if (write(fd.get(), text, static_cast<std::size_t>(size)) != size) {
        const int error = errno;
        unlinkat(parentFd, name.c_str(), 0);
        throw ToolError(std::strerror(error));
    }
}

std::optional<MountRecord> readMountRecord(int parentFd, const std::string& mountPointName)
{
    std::string text;
    try {
        text = readRegularFile(parentFd, mountRecordName(mountPointName), 4096);
    } catch (const ToolError&) {
        return std::nullopt;
    }
    struct stat info {};
    if (fstatat(parentFd, mountRecordName(mountPointName).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        info.st_uid != geteuid())
        return std::nullopt;
    unsigned long long device = 0, inode = 0;
    unsigned mode = 0;
    char magic[32] = {};
    if (std::sscanf(text.c_str(), "%31[^\n]\n%llu %llu %o", magic, &device, &inode, &mode) != 4 ||
        std::strcmp(magic, kMagic) != 0)
        return std::nullopt;
    return MountRecord{static_cast<dev_t>(device), static_cast<ino_t>(inode),
                       static_cast<mode_t>(mode & 07777)};
}

void removeMountRecord(int parentFd, const std::string& mountPointName)
{
    unlinkat(parentFd, mountRecordName(mountPointName).c_str(), 0);
}

}  // namespace qbtools
