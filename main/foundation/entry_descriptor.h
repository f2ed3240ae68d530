#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/tid.h"
#include "platform/json_object_reader.h"

// The contents of the bundle resource entry.json: the edition kind and, for
// channel builds, the channel id and tracking ids. Decoding checks only the
// JSON form; which values are accepted is up to the configuration entry.
struct EntryDescriptor {
    std::string kind;
    std::optional<std::string> channelId;
    std::optional<Tid> tid;

    // Throws platform::JsonDecodingError.
    static EntryDescriptor fromJson(std::string_view document);
    static EntryDescriptor decode(const platform::JsonObjectReader& object);

    friend bool operator==(const EntryDescriptor&, const EntryDescriptor&) = default;
};
