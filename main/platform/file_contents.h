#pragma once

#include <filesystem>
#include <string>

namespace platform {

// The whole content of a regular file. Throws std::filesystem::filesystem_error
// when it cannot be read; another kind of item (a directory, a pipe that would
// block) is refused rather than read.
std::string readFileContents(const std::filesystem::path& file);

}  // namespace platform
