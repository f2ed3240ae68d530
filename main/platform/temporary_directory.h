#pragma once

#include <filesystem>

namespace platform {

// The user's private temporary directory: "quillbox-<uid>" under TMPDIR (when
// it is an absolute path) or /tmp, never the shared directory itself.
// Created with mode 0700 when missing. An existing entry is used only when it
// is a real directory (not a symbolic link) owned by the user with no group or
// other permissions; anything else throws std::system_error, so files put
// there can never be read or swapped by another user. Checked on every call.
std::filesystem::path temporaryDirectory();

}  // namespace platform
