#pragma once

#include <filesystem>

#include "foundation/entry.h"
#include "foundation/prepared_payload.h"
#include "foundation/release.h"

class VerificationCancellation;

namespace InstallerEngine {

// Mounts the payload image read-only at a fresh "quillbox-dmg-<UUID>" in the
// user's temporary directory and proves the app inside is the release:
// identity and version, architecture, code signature and signing team, the
// security assessment, and its build information against the release and
// entry. The image stays mounted for the caller; on any failure what was
// attached is detached and the mount point removed before the error leaves.
PreparedPayload verifyAndMount(const std::filesystem::path& archive, const Release& release,
                               const Entry& entry, bool integrityAlreadyVerified,
                               VerificationCancellation& cancellation);

// Detaches the payload's image (a failure is only logged) and removes its
// mount point. Never fails.
void cleanup(const PreparedPayload& payload) noexcept;

}  // namespace InstallerEngine
