#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace platform {

// Replaces `target` with `bytes` in one step: the data goes to a new file in
// the same directory (created with `mode`, exclusive, close-on-exec), is
// flushed, is renamed over the target, and the directory is flushed, so even
// after a power loss readers see the old or the new file, never a partial or
// empty one. Throws std::filesystem::filesystem_error; the temporary file never
// outlives a failure. Only a failure to flush the directory comes after the
// rename: the target then already holds the new bytes.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0600);

}  // namespace platform
