#include "platform/temporary_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace platform {
namespace {

std::filesystem::path temporaryBase()
{
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir && tmpdir[0] == '/') {
        std::filesystem::path base = std::filesystem::path(tmpdir).lexically_normal();
        if (!base.has_filename() && base != base.root_path())
            base = base.parent_path();  // drop the trailing separator
        return base;
    }
    return "/tmp";
}

[[noreturn]] void refuse(const std::filesystem::path& directory, const std::string& why, int error)
{
    throw std::system_error(error, std::generic_category(),
                            "The temporary directory " + directory.string() + " " + why);
}

}  // namespace

std::filesystem::path temporaryDirectory()
{
    const uid_t uid = geteuid();
    std::filesystem::path directory = temporaryBase() / ("quillbox-" + std::to_string(uid));

    bool created = false;
    if (mkdir(directory.c_str(), 0700) == 0)
        created = true;
    else if (errno != EEXIST)
        refuse(directory, "cannot be created", errno);

    // Judge the entry through a descriptor opened without following a link, so
    // what is checked is what the path names.
    const int fd = open(directory.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP || error == ENOTDIR)
            refuse(directory, "is not a directory (a symbolic link or another item is in its place)", error);
        refuse(directory, "cannot be opened", error);
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        const int error = errno;
        close(fd);
        refuse(directory, "cannot be examined", error);
    }
    if (status.st_uid != uid) {
        close(fd);
        refuse(directory, "belongs to another user (uid " + std::to_string(status.st_uid) + ")", EPERM);
    }
    close(fd);
    // A restrictive umask may have narrowed the directory made just now.
    if (created && (status.st_mode & 07777) != 0700 && chmod(directory.c_str(), 0700) == 0)
        status.st_mode = (status.st_mode & ~07777) | 0700;
    if ((status.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        refuse(directory, std::string("is not private (mode ") + mode + ")", EPERM);
    }
    return directory;
}

}  // namespace platform
