#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json_object_reader.h"

// The build information the app carries as Contents/Resources/build-info.json:
// which release, region and distribution it was built as. Read only.
struct PayloadBuildInfo {
    std::string productVersion;
    std::string buildVersion;
    std::string region;
    std::optional<std::string> oemId;
    std::string distributionKind;

    // Throws platform::JsonDecodingError.
    static PayloadBuildInfo fromJson(std::string_view document);
    static PayloadBuildInfo decode(const platform::JsonObjectReader& object);
};
