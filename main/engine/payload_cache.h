#pragma once

#include <filesystem>
#include <optional>

#include "foundation/entry.h"
#include "foundation/release.h"

class VerificationCancellation;

// The payload cache: at most one disk image ("payload.dmg") with its
// verification record ("payload-verified.json") in the installer cache
// directory. All operations block; the application runs them on workers,
// one at a time.
namespace InstallerEngine {

// The two cache files, computed once per process.
const std::filesystem::path& cachedArchiveURL();
const std::filesystem::path& cachedPayloadStateURL();

// The cached image when its record equals the one for `release` and `entry`,
// it is a regular file (not a link) and its size and SHA-512 match again;
// otherwise none, after discarding the cache. Throws only
// platform::CancellationError, which leaves both files in place.
std::optional<std::filesystem::path> cachedArchive(const Release& release, const Entry& entry,
                                                   VerificationCancellation* cancellation);

// Removes the image and the record; each failure is logged, none thrown.
void discardCachedArchive() noexcept;

// Moves the downloaded file into the cache as an image without a record and
// returns its path. On a failure after the cache directory was prepared the
// downloaded file and the cache are removed and the error rethrown.
std::filesystem::path cacheDownloadedArchive(const std::filesystem::path& downloaded);

// Writes the record for `release` and `entry` atomically beside the image.
void markCachedArchiveVerified(const Release& release, const Entry& entry);

}  // namespace InstallerEngine
