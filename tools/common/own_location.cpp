/*
 * Resolves the /proc/self/exe link to find the tool's folder, so neither the working directory nor
 * the command used to start it matters.
 */
#include "common/own_location.h"

#include "common/tool_error.h"

namespace qbtools {

std::filesystem::path ownExecutableDirectory()
{
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw ToolError("cannot locate the running executable: " + error.message());
    return self.parent_path();
}

std::filesystem::path trustAnchorsPath() { return ownExecutableDirectory() / "trust-anchors.pem"; }

}  // namespace qbtools
