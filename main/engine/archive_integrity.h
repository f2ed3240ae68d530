#pragma once

#include <cstddef>
#include <filesystem>

#include "foundation/release.h"

class VerificationCancellation;

namespace InstallerEngine {

// The archive is read in chunks of this size; memory stays at one chunk.
inline constexpr std::size_t kArchiveHashChunkBytes = 1 << 20;

// True when the file's byte count (as read, not its size attribute) is
// `release.size` and its SHA-512 in standard base64 is exactly
// `release.sha512`. Checks `cancellation` (when given) after each non-empty
// chunk and once at the end. Throws the open and read errors
// (std::filesystem::filesystem_error) and platform::CancellationError.
bool archiveMatches(const std::filesystem::path& archive, const Release& release,
                    VerificationCancellation* cancellation);

// archiveMatches, failing with the payload hash stage's "error.download_verification"
// when the file is not the release's image.
void verifyArchive(const std::filesystem::path& archive, const Release& release,
                   VerificationCancellation& cancellation);

}  // namespace InstallerEngine
