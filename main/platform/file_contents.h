#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace platform {

// The whole content of a regular file. Throws std::filesystem::filesystem_error
// when it cannot be read; another kind of item (a directory, a pipe that would
// block) is refused rather than read.
std::string readFileContents(const std::filesystem::path& file);
// The same for a file of at most `maximumBytes`; a larger one is refused
// (EFBIG) without being read past the bound.
std::string readFileContents(const std::filesystem::path& file, std::int64_t maximumBytes);

}  // namespace platform
