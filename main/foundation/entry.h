#pragma once

#include <optional>
#include <string>

#include "foundation/tid.h"

// The resolved configuration of one install attempt: the entry file's values,
// the installer bundle's Info.plist values and the manifest address formed
// from them. Lives in memory only.
struct Entry {
    std::string region;
    std::string kind;
    std::optional<std::string> channelId;
    std::optional<Tid> tid;
    std::string manifestURL;
    std::string bundleId;
    std::string teamId;
    std::string appName;

    friend bool operator==(const Entry&, const Entry&) = default;
};
