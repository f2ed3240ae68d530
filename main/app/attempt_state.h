#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "foundation/entry.h"
#include "foundation/installation_destination.h"
#include "foundation/installation_snapshot.h"
#include "foundation/manifest.h"
#include "foundation/prepared_payload.h"
#include "foundation/release.h"
#include "foundation/telemetry_stage.h"
#include "foundation/tid.h"
#include "telemetry/telemetry_attempt.h"

// What one install attempt holds for its whole life, shared by its stretches
// and its error handler.
struct AttemptState {
    std::shared_ptr<TelemetryAttempt> attemptTelemetry;  // none when telemetry is off
    Entry entry;
    Manifest manifest;
    Release release;
    std::optional<Tid> tid;
    std::optional<InstallationDestination> destination;  // set once resolved
    std::set<std::string> allowedBundleIds;
    InstallationSnapshot initialSnapshot;
    std::set<std::string> quitBundleIds;
    bool regionReplace = false;
    std::filesystem::path archive;
    bool reusedCachedArchive = false;
    std::filesystem::path downloadedFile;
    std::optional<PreparedPayload> payload;  // mounted until detached
    // A fresh download sits in the cache without its verification record.
    bool discardCachedArchiveOnCancel = false;
    std::filesystem::path installedURL;

    // Every telemetry call of the attempt is skipped when telemetry is off.
    void setStage(TelemetryStage stage) const
    {
        if (attemptTelemetry) attemptTelemetry->setStage(stage);
    }
};
