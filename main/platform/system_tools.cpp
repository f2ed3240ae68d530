/*
 * Swaps four fixed tool paths for helpers inside the main bundle. The whole path is compared, not
 * just the file name, so a "lipo" in another directory is left alone.
 */
#include "platform/system_tools.h"

#include <array>
#include <string_view>

#include "platform/bundle.h"

namespace platform {
namespace {

constexpr std::array<std::string_view, 4> kSystemTools = {
    "/usr/bin/hdiutil",
    "/usr/bin/lipo",
    "/usr/bin/codesign",
    "/usr/sbin/spctl",
};

}  // namespace

std::filesystem::path systemToolPath(const std::filesystem::path& macPath)
{
    for (const auto tool : kSystemTools)
        if (macPath == tool) return Bundle::main().contentsPath() / "Helpers" / macPath.filename();
    return macPath;
}

}  // namespace platform
