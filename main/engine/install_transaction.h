#pragma once

#include <filesystem>
#include <optional>

#include "foundation/entry.h"
#include "foundation/release.h"
#include "foundation/tid.h"

namespace InstallerEngine {

// Installs the verified app at `app` (inside the mounted image) at
// `destination` as one transaction: a staged copy beside the destination,
// verified again and flushed to disk, swapped in atomically with the old app
// kept as a backup (or moved in when `hadApp` is false), then the origin file
// ~/.quillbox/installer-origin-mac.json and the backup removed. A crash at
// any point leaves the whole old or the whole new app at the destination
// (where the file system can exchange two entries atomically). A failure
// from the swap on rolls everything back (origin file, old app, staged copy)
// and rethrows the first error. Blocks; cannot be cancelled. Returns
// `destination`.
std::filesystem::path install(const std::filesystem::path& app, const std::filesystem::path& destination,
                              const Release& release, const Entry& entry, const std::optional<Tid>& tid,
                              bool hadApp);

}  // namespace InstallerEngine
