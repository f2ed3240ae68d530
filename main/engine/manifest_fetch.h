#pragma once

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>

#include "foundation/entry.h"
#include "foundation/manifest.h"
#include "platform/cancellation_token.h"

namespace InstallerEngine {

// How long the manifest request may go without receiving anything.
inline constexpr std::chrono::milliseconds kManifestIdleTimeout = std::chrono::seconds(60);
// The most body bytes, after any decoding, read of a manifest: a real one has
// a few kilobytes, so anything past this is refused as an unusable response.
inline constexpr std::int64_t kManifestMaxBodyBytes = std::int64_t{8} << 20;

// Fetches the entry's release manifest (one fresh request, never a cached
// answer), decodes it and checks that it is this edition's. Cancelling
// `token` cancels the request, which then ends with the cancellation error
// itself (platform::UrlError::cancelled); every other failure is an
// InstallFailure.
QCoro::Task<Manifest> manifest(Entry entry, platform::CancellationToken token);
// The same with another idle time-out, for tests.
QCoro::Task<Manifest> manifest(Entry entry, std::chrono::milliseconds idleTimeout,
                               platform::CancellationToken token);

}  // namespace InstallerEngine
