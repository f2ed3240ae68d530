#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace platform {

// Replaces `target` with `bytes` in one step: the data goes to a new file in
// the same directory (created with `mode`, exclusive, close-on-exec), is
// flushed, and is renamed over the target. Readers see the old or the new file,
// never a partial one. Throws std::filesystem::filesystem_error; the temporary
// file never outlives a failure.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode = 0600);

}  // namespace platform
