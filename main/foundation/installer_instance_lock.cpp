/*
 * Takes the lock on construction and gives it back on destruction, so the object must live as long
 * as the process is to count as the running installer.
 */
#include "foundation/installer_instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "foundation/install_failure.h"
#include "foundation/installer_storage.h"
#include "foundation/l10n.h"
#include "foundation/widgets_prevention.h"

InstallerInstanceLock::InstallerInstanceLock()
{
    // Has to come before open: O_CREAT makes the file but not its directory.
    InstallerStorage::prepare();
    const auto path = InstallerStorage::directory() / "install.lock";
    descriptor_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (descriptor_ >= 0 && ::flock(descriptor_, LOCK_EX | LOCK_NB) == 0) return;
    // The destructor does not run when a constructor throws, so an opened descriptor is closed
    // here.
    if (descriptor_ >= 0) {
        ::close(descriptor_);
        descriptor_ = -1;
    }
    throw InstallFailure::message(L10n::text("error.another_installer"));
}

InstallerInstanceLock::~InstallerInstanceLock()
{
    if (descriptor_ >= 0) {
        ::flock(descriptor_, LOCK_UN);
        ::close(descriptor_);
    }
}
