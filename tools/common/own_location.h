#pragma once

#include <filesystem>

namespace qbtools {

// The directory holding the running executable (from /proc/self/exe), where
// the tools find what ships beside them.
std::filesystem::path ownExecutableDirectory();

// The certificates a signature must chain to: trust-anchors.pem beside the tool.
std::filesystem::path trustAnchorsPath();

}  // namespace qbtools
