#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/tid.h"
#include "platform/json_object_reader.h"
#include "platform/json_writer.h"

// Which installer edition put the app where it is; written after every
// install to ~/.quillbox/installer-origin-mac.json. Absent optionals write no key.
struct Origin {
    std::int64_t schemaVersion = 1;
    std::string region;
    std::string bundleId;
    std::string appVersion;
    std::string installPath;
    std::string kind;
    std::optional<std::string> channelId;
    std::optional<Tid> tid;

    // The compact one-line form, keys in field order.
    std::string toJson() const;
    void encode(platform::JsonWriter& writer) const;

    // Throws platform::JsonDecodingError.
    static Origin fromJson(std::string_view document);
    static Origin decode(const platform::JsonObjectReader& object);
};
