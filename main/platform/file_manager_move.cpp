// Moves and replaces built on renameat2(RENAME_NOREPLACE): a plain rename
// would silently replace an empty directory or any file at the target.

#include <fcntl.h>
#include <stdio.h>

#include "platform/file_attributes.h"
#include "platform/file_manager.h"
#include "platform/file_manager_detail.h"

namespace platform::FileManager {

namespace {

int renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to)
{
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
}

std::filesystem::path sibling(const std::filesystem::path& item, const std::string& name)
{
    std::filesystem::path parent = item.parent_path();
    if (item.filename().empty()) parent = parent.parent_path();
    return parent / name;
}

void moveAcrossVolumes(const std::filesystem::path& source, const std::filesystem::path& destination)
{
    if (platform::itemExists(destination)) detail::throwError("cannot move", source, destination, EEXIST);
    // Copied under a hidden name first, so the destination only ever appears whole.
    const std::filesystem::path staging =
        sibling(destination, detail::temporarySiblingName(destination, "move"));
    copyItem(source, staging);
    if (const int error = renameWithoutReplacing(staging, destination)) {
        try {
            removeItem(staging);
        } catch (...) {
            // The rename's error is the one to report.
        }
        detail::throwError("cannot move", source, destination, error);
    }
    removeItem(source);
}

}  // namespace

void moveItem(const std::filesystem::path& source, const std::filesystem::path& destination)
{
    detail::injectFault(Operation::move, destination);
    const int error = renameWithoutReplacing(source, destination);
    if (error == 0) return;
    if (error == EXDEV) {
        moveAcrossVolumes(source, destination);
        return;
    }
    detail::throwError("cannot move", source, destination, error);
}

void replaceItem(const std::filesystem::path& original, const std::filesystem::path& replacement,
                 const std::optional<std::string>& backupItemName)
{
    detail::injectFault(Operation::replace, original);
    if (backupItemName && (backupItemName->empty() || backupItemName->find('/') != std::string::npos ||
                           *backupItemName == "." || *backupItemName == ".."))
        detail::throwError("not a backup name", original, EINVAL);
    const std::filesystem::path backup = sibling(
        original, backupItemName ? *backupItemName : detail::temporarySiblingName(original, "replaced"));

    // Two renames that never replace: the old item only ever moves between
    // its own path and the backup path, so a failure cannot lose it.
    if (const int error = renameWithoutReplacing(original, backup))
        detail::throwError("cannot replace", original, replacement, error);
    if (const int error = renameWithoutReplacing(replacement, original)) {
        renameWithoutReplacing(backup, original);
        detail::throwError("cannot replace", original, replacement, error);
    }
    if (!backupItemName) {
        try {
            removeItem(backup);
        } catch (...) {
            // The replacement is in place; the old item stays under its hidden name.
        }
    }
}

}  // namespace platform::FileManager
