#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qbtools {

// The components of a path that names something strictly inside a root:
// relative, with no "..", "." or empty component once a leading "./" and a
// trailing "/" are dropped. Absent for anything else, the root itself included.
std::optional<std::vector<std::string>> insideComponents(std::string_view path);

// Joins components with "/".
std::string joinComponents(const std::vector<std::string>& components, std::size_t count);

// Whether a symbolic link at `linkPath` (components below the root) whose
// content is `target` resolves inside the root however the links it passes
// through resolve: the target is relative and non-empty, its ".." components
// all come first and climb no higher than the link's own directory.
bool linkTargetStaysInside(const std::vector<std::string>& linkPath, std::string_view target);

}  // namespace qbtools
