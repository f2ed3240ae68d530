#pragma once

#include <filesystem>

namespace platform {

// The one place that maps the macOS system tools the installer runs onto our
// stand-ins: "/usr/bin/hdiutil", "/usr/bin/lipo", "/usr/bin/codesign" and
// "/usr/sbin/spctl" become the tools of the same name in the main bundle's
// Contents/Helpers. Any other path is returned unchanged.
std::filesystem::path systemToolPath(const std::filesystem::path& macPath);

}  // namespace platform
