// Flushing to stable storage, for what must survive a power loss once it is
// renamed into place.

#include <fcntl.h>
#include <unistd.h>

#include "platform/file_manager.h"
#include "platform/file_manager_detail.h"

namespace platform::FileManager {

void synchronize(const std::filesystem::path& item, bool wholeTree)
{
    detail::injectFault(Operation::synchronize, item);
    // O_NONBLOCK: a pipe in the item's place must not stall the open.
    const detail::UniqueFd fd(
        ::open(item.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) detail::throwError("cannot flush", item, errno);
    // syncfs also reports write-back errors of the volume not yet seen by anyone.
    if ((wholeTree ? ::syncfs(fd.get()) : ::fsync(fd.get())) != 0)
        detail::throwError("cannot flush", item, errno);
}

}  // namespace platform::FileManager
