#pragma once

#include <cstdint>
#include <string>

#include "platform/json_object_reader.h"
#include "platform/json_writer.h"

// One release of the manifest: the app's identity and its disk image. Every
// member is required; the values are judged by the readers.
struct Release {
    std::string version;
    std::string buildVersion;
    std::string url;
    std::int64_t size = 0;
    std::int64_t installedSize = 0;
    std::string sha512;
    std::string format;
    std::string bundleId;
    std::string teamId;
    std::string appName;

    static Release decode(const platform::JsonObjectReader& object);
    // The ten members, in field order, into an object the caller has opened
    // (the cache record stores them flat beside its own).
    void encodeMembers(platform::JsonWriter& writer) const;

    friend bool operator==(const Release&, const Release&) = default;
};
