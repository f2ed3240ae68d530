#include "platform/system_tools.h"

#include <array>
#include <string_view>
#include <system_error>

namespace platform {
namespace {

constexpr std::array<std::string_view, 4> kSystemTools = {
    "/usr/bin/hdiutil",
    "/usr/bin/lipo",
    "/usr/bin/codesign",
    "/usr/sbin/spctl",
};

// The main bundle: the X.app that holds the running executable at
// X.app/Contents/MacOS/, or, for an executable outside a bundle, the directory
// that holds it (as on macOS).
std::filesystem::path mainBundlePath()
{
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw std::filesystem::filesystem_error("cannot locate the running executable", error);
    const auto folder = executable.parent_path();
    if (folder.filename() == "MacOS" && folder.parent_path().filename() == "Contents")
        return folder.parent_path().parent_path();
    return folder;
}

}  // namespace

std::filesystem::path systemToolPath(const std::filesystem::path& macPath)
{
    for (const auto tool : kSystemTools)
        if (macPath == tool) return mainBundlePath() / "Contents" / "Helpers" / macPath.filename();
    return macPath;
}

}  // namespace platform
