// Moves built on renameat2(RENAME_NOREPLACE): a plain rename would silently
// replace an empty directory or any file at the target. Replaces built on
// renameat2(RENAME_EXCHANGE), so the target never goes missing.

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

int exchange(const std::filesystem::path& first, const std::filesystem::path& second)
{
    return ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

// How a file system without the exchange, or a kernel without renameat2, says no.
bool exchangeRefused(int error) { return error == EINVAL || error == ENOSYS; }

std::filesystem::path directoryOf(const std::filesystem::path& item)
{
    std::filesystem::path parent = item.parent_path();
    if (item.filename().empty()) parent = parent.parent_path();
    return parent.empty() ? "." : parent;
}

std::filesystem::path sibling(const std::filesystem::path& item, const std::string& name)
{
    return directoryOf(item) / name;
}

// The replacement is in place whatever happens here; a displaced item that
// cannot be deleted just stays under its name.
void removeQuietly(const std::filesystem::path& item) noexcept
{
    try {
        removeItem(item);
    } catch (...) {
    }
}

void moveAcrossVolumes(const std::filesystem::path& source, const std::filesystem::path& destination)
{
    if (platform::itemExists(destination)) detail::throwError("cannot move", source, destination, EEXIST);
    // Copied under a hidden name first, so the destination only ever appears whole.
    const std::filesystem::path staging =
        sibling(destination, detail::temporarySiblingName(destination, "move"));
    copyItem(source, staging);
    try {
        // The source may only go once its copy would survive a power loss.
        synchronize(staging, true);
        if (const int error = renameWithoutReplacing(staging, destination))
            detail::throwError("cannot move", source, destination, error);
    } catch (...) {
        try {
            removeItem(staging);
        } catch (...) {
            // The flush's or the rename's error is the one to report.
        }
        throw;
    }
    synchronize(directoryOf(destination));
    removeItem(source);
}

// Where the file system cannot exchange: two renames that never replace. The
// old item only ever moves between its own path and `backup`, so a failure
// cannot lose it, but between them nothing is at `original`.
void replaceByRenames(const std::filesystem::path& original, const std::filesystem::path& replacement,
                      const std::filesystem::path& backup)
{
    if (const int error = renameWithoutReplacing(original, backup))
        detail::throwError("cannot replace", original, replacement, error);
    try {
        detail::injectFault(Operation::move, backup);
        if (const int error = renameWithoutReplacing(replacement, original))
            detail::throwError("cannot replace", original, replacement, error);
    } catch (...) {
        renameWithoutReplacing(backup, original);
        throw;
    }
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
    const std::optional<std::filesystem::path> backup =
        backupItemName ? std::optional(sibling(original, *backupItemName)) : std::nullopt;
    if (backup && platform::itemExists(*backup))
        detail::throwError("cannot replace", original, replacement, EEXIST);

    const int error = exchange(original, replacement);
    if (error != 0 && exchangeRefused(error)) {
        const std::filesystem::path displaced =
            backup ? *backup : sibling(original, detail::temporarySiblingName(original, "replaced"));
        replaceByRenames(original, replacement, displaced);
        if (!backup) removeQuietly(displaced);
        return;
    }
    if (error != 0) detail::throwError("cannot replace", original, replacement, error);

    // The old item now sits at the replacement's path.
    if (!backup) {
        removeQuietly(replacement);
        return;
    }
    try {
        detail::injectFault(Operation::move, *backup);
        if (const int moveError = renameWithoutReplacing(replacement, *backup))
            detail::throwError("cannot replace", original, replacement, moveError);
    } catch (...) {
        exchange(original, replacement);  // both back where they were
        throw;
    }
}

}  // namespace platform::FileManager
