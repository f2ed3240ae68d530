#pragma once

#include <optional>
#include <utility>

#include "foundation/entry.h"
#include "foundation/manifest.h"
#include "foundation/release.h"
#include "foundation/tid.h"

namespace InstallerEngine {

// The release of the manifest for this build's architecture, checked against
// the entry before anything is downloaded, with the entry's tracking ids for
// a channel build (none otherwise). Throws InstallFailure (no stage) with
// "error.no_release" for any defect of the release, then
// "error.channel_unavailable" for a channel build without a usable channel id
// or tracking ids. Logs one line on success.
std::pair<Release, std::optional<Tid>> selectedRelease(const Manifest& manifest, const Entry& entry);

}  // namespace InstallerEngine
