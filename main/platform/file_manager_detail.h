#pragma once

// Pieces shared by the file manager's operations and the platform layer's
// atomic write; not for callers outside the platform layer.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/file_manager.h"
#include "platform/unique_fd.h"

namespace platform::FileManager::detail {

using UniqueFd = platform::UniqueFd;

[[noreturn]] inline void throwError(std::string_view what, const std::filesystem::path& item, int error)
{
    throw std::filesystem::filesystem_error(std::string(what), item,
                                            std::error_code(error, std::generic_category()));
}

[[noreturn]] inline void throwError(std::string_view what, const std::filesystem::path& first,
                                    const std::filesystem::path& second, int error)
{
    throw std::filesystem::filesystem_error(std::string(what), first, second,
                                            std::error_code(error, std::generic_category()));
}

// Runs the test hook, if any.
void injectFault(Operation operation, const std::filesystem::path& item);

// Opens the directory that holds `item` (following links in the parent path,
// as any path lookup does) for *at() calls on the item's own name.
UniqueFd openParent(const std::filesystem::path& item);

// The last component of `item`, refusing names that do not denote an entry.
std::string entryName(const std::filesystem::path& item);

// The names in a directory, without "." and "..".
std::vector<std::string> entryNames(int directory, const std::filesystem::path& at);

// A fresh hidden name for a temporary entry beside `item`.
std::string temporarySiblingName(const std::filesystem::path& item, std::string_view purpose);

// Copies the entry `name` of `sourceParent` to the new entry `targetName` of
// `targetParent`; the paths name both for errors and the fault hook.
// `created` (when given) is set once the new entry exists.
void copyEntry(int sourceParent, const std::string& name, const std::filesystem::path& source,
               int targetParent, const std::string& targetName, const std::filesystem::path& target,
               bool* created);

// A tree of ours may hold read-only directories (an app copied from a
// read-only image); their entries can only go once we may write to them, so
// such a directory `name` of `parent` gets its owner's bits.
void openUpIfOurs(int parent, const std::string& name, const struct stat& status);

// Removes the entry `name` of `parent` and, for a directory, its tree.
void removeEntry(int parent, const std::string& name, const std::filesystem::path& at);

}  // namespace platform::FileManager::detail
