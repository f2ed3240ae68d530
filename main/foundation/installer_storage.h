#pragma once

#include <filesystem>

// The installer's private per-user cache directory,
// "Library/Caches/QuillboxInstaller" in the home directory (mode 0700): the
// instance lock file and the payload cache live there.
namespace InstallerStorage {

// The directory's path (computed once per process).
const std::filesystem::path& directory();

// Creates the directory (and missing parents) and sets it to 0700, narrowing
// an existing one. Throws std::filesystem::filesystem_error unchanged.
void prepare();

}  // namespace InstallerStorage
