#pragma once

#include <filesystem>

namespace platform {

// Removes everything inside the directory `directoryFd`, which stays. A link
// is unlinked, never followed, and a folder of ours without its owner's bits
// gets them first (a tree copied from a read-only image). Any depth: no
// recursion, at most a few descriptors held, no path or name kept per level
// (only each level's device and inode); a folder above those held is
// reopened through ".." and must be the one entered there, or the removal
// stops (ESTALE) without touching it.
// `at` names the directory in errors and for the file manager's fault hook;
// an entry is named by its full path while it lies within the levels held,
// and by `at` below them. Throws std::filesystem::filesystem_error.
void removeTreeContents(int directoryFd, const std::filesystem::path& at);

}  // namespace platform
