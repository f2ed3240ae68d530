#pragma once

#include <string_view>

namespace InstallerEngine {

// True when one line of `codesign -dv --verbose=4` output (split at line
// feeds, without the feed) reads exactly "TeamIdentifier=" + `teamId`; the
// identifier inside another line (a path, say) does not count.
bool hasTeamIdentifierLine(std::string_view signingDisplay, std::string_view teamId);

}  // namespace InstallerEngine
