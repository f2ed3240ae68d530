#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/entry.h"
#include "foundation/installation_destination.h"
#include "foundation/program_path_candidate.h"
#include "foundation/release.h"

namespace InstallerEngine {

// The bundle identifiers an installed app may carry to be replaced: the
// entry's own and the desktop app's two fixed ones.
std::set<std::string> supportedBundleIds(const Entry& entry);

// The app bundle of a path recorded by the desktop app (the bundle itself,
// its executable Contents/MacOS/<name> or Contents/Resources/app.asar),
// standardised; none for anything else. Only a path that begins with "/" is
// taken; a leading "~" is not expanded.
std::optional<std::filesystem::path> normalizedProgramPath(std::string_view recordedPath);

// The locations recorded in the desktop app's per-user configuration, the
// entry's region's file first, without repeats. Unreadable files and missing
// values are skipped silently, invalid paths with a log line.
std::vector<ProgramPathCandidate> configuredProgramPaths(const Entry& entry);

// Whether any entry is at the path; a final symbolic link is not followed.
bool pathEntryExists(const std::filesystem::path& url);

// Whether a vacant recorded location may be created: its parent is a real,
// writable directory reached through no symbolic link.
bool safeVacantProgramPath(const ProgramPathCandidate& candidate);

// Whether the item itself lies on a read-only volume; false when unknown.
bool isOnReadOnlyVolume(const std::filesystem::path& url);

// Where to install: a recorded location holding a supported app, else one
// recorded vacant location, else the app name in "/Applications". Throws
// InstallFailure (no stage) for a recorded item that is not a supported app
// and for conflicting records; a failing attribute read passes unchanged.
InstallationDestination destination(const Entry& entry, const Release& release);

}  // namespace InstallerEngine
