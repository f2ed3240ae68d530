#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/log_capture.h"

namespace qb::test {

// A fresh, empty directory under the test HOME, named after `label`.
std::filesystem::path freshDirectory(std::string_view label);

// An installer bundle with the given Info.plist entries, the project's
// English strings table and, when given, Resources/entry.json; made the main
// bundle of the process.
void useInstallerBundle(const std::filesystem::path& bundle, std::string_view infoEntries,
                        const std::optional<std::string>& entryJson);

// The Info.plist entries of a complete installer configuration (region
// "global", app "Quillbox.app", bundle id "ai.quillbox.desktop", team
// "TEAM123456", manifest bases for the three kinds).
std::string standardInstallerInfo();

}  // namespace qb::test
