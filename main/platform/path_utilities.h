#pragma once

#include <filesystem>
#include <string_view>

namespace platform {

// Only a path that begins with "/" is absolute; "~" is not expanded, so a
// path that begins with it is relative.
bool isAbsolutePath(std::string_view path);

// "." and ".." resolved, repeated and trailing separators removed ("/" stays
// "/"). Purely textual: no link is followed.
std::filesystem::path standardizedPath(const std::filesystem::path& path);

// The absolute path with every symbolic link in it resolved, standardised. A
// missing tail is kept textually. Throws std::filesystem::filesystem_error
// when a link cannot be resolved (a loop, an unreadable directory).
std::filesystem::path resolvingSymlinksInPath(const std::filesystem::path& path);

}  // namespace platform
