#pragma once

#include <qcoro/qcorotask.h>

#include <filesystem>
#include <string>

#include "platform/cancellation_token.h"

// One non-interactive install attempt: the installer's pipeline in the order
// the windowed application runs it, without the window. It does not ask before
// replacing an app, does not ask a running Quillbox to quit and does not open
// the installed app; everything else (telemetry included) is the real thing.
struct InstallAttemptOptions {
    // Leave the verified payload in the cache after the install, so that the
    // next attempt reuses it instead of downloading.
    bool keepVerifiedCache = false;
};

struct InstallAttemptResult {
    std::filesystem::path installedApp;
    std::string version;
    std::string payloadSource;     // "verified_cache" or "fresh_download"
    std::string installationType;  // "fresh", "overwrite" or "region_replace"
    std::string locationType;      // "existing", "persisted" or "default"
};

// Runs the attempt on the main thread, its blocking steps on workers. Every
// failure has been logged ("Installation attempt failed: ...") and reported
// before it is rethrown unchanged.
QCoro::Task<InstallAttemptResult> runInstallAttempt(InstallAttemptOptions options,
                                                    platform::CancellationToken token);
