#pragma once

#include <filesystem>

namespace platform {

// This process's private temporary directory (mode 0700, owned by the user).
//
// It lies in the user's folder "quillbox-<uid>" under TMPDIR when that is an
// absolute path, otherwise under ~/Library/Caches, the volume of the installer's
// cache, so downloads are renamed, not copied, into the cache and the capacity
// check measures the volume they land on. That folder is used only when it is
// a real directory (not a link) of the user's with no group or other access;
// when another user or anything else holds the name, a fresh private folder
// made with mkdtemp ("quillbox-<uid>-XXXXXX") takes its place, so nobody can
// block or read it.
//
// Inside, each process has a folder "<pid>-XXXXXX" of its own, held for the
// process's life by a lock on "<pid>-XXXXXX.lock" beside it. Every call
// removes the folders whose lock is free: what a crashed or killed process
// left (partial downloads, unpacked images and their records, temporary
// files), read-only trees included, while a running process's folder is
// never touched. Throws std::system_error when no private folder can be made.
std::filesystem::path temporaryDirectory();

}  // namespace platform
