/*
 * Gives the cache directory's path and makes the directory ready for use. prepare creates what is
 * missing, accepts a directory that is already there and sets the mode last.
 */
#include "foundation/installer_storage.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "foundation/widgets_prevention.h"
#include "platform/home_directory.h"

namespace InstallerStorage {
namespace {

[[noreturn]] void fail(const char* what, int error)
{
    throw std::filesystem::filesystem_error(what, directory(),
                                            std::error_code(error, std::generic_category()));
}

}  // namespace

const std::filesystem::path& directory()
{
    static const std::filesystem::path path = platform::homeDirectory() / "Library/Caches/QuillboxInstaller";
    return path;
}

void prepare()
{
    std::filesystem::create_directories(directory().parent_path());
    if (::mkdir(directory().c_str(), 0700) != 0) {
        // Saved before the stat call below, which may overwrite errno.
        const int error = errno;
        struct stat status {};
        // EEXIST alone does not settle it: a plain file of that name gives the same error, so the
        // checks below confirm that a directory is there.
        if (error != EEXIST) fail("cannot create the installer cache directory", error);
        if (::stat(directory().c_str(), &status) != 0)
            fail("cannot read the installer cache directory", errno);
        if (!S_ISDIR(status.st_mode)) fail("cannot create the installer cache directory", ENOTDIR);
    }
    // Runs for new and existing directories alike, since an existing one may have a wider mode.
    if (::chmod(directory().c_str(), 0700) != 0)
        fail("cannot set the installer cache directory's permissions", errno);
}

}  // namespace InstallerStorage
