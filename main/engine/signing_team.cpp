/*
 * Walks the text line by line, shrinking the view from the front without copying, until a line
 * matches or the last one has been tried.
 */
#include "engine/signing_team.h"

#include "engine/widgets_prevention.h"

namespace InstallerEngine {

bool hasTeamIdentifierLine(std::string_view signingDisplay, std::string_view teamId)
{
    constexpr std::string_view prefix = "TeamIdentifier=";
    while (true) {
        const std::size_t end = signingDisplay.find('\n');
        const std::string_view line = signingDisplay.substr(0, end);
        // Equal length leaves no room between prefix and identifier: a 10-character identifier
        // needs a line of exactly 15 + 10 = 25.
        if (line.size() == prefix.size() + teamId.size() && line.starts_with(prefix) &&
            line.ends_with(teamId))
            return true;
        if (end == std::string_view::npos) return false;
        signingDisplay.remove_prefix(end + 1);
    }
}

}  // namespace InstallerEngine
