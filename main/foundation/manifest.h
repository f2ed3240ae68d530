#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "foundation/release.h"
#include "platform/json_object_reader.h"

// The release manifest of one edition: one release per processor
// architecture, keyed by the architecture's name. Every release must decode,
// whichever architecture it names.
struct Manifest {
    std::int64_t schemaVersion = 0;
    std::string region;
    std::string kind;
    std::map<std::string, Release> releases;

    // Throws platform::JsonDecodingError.
    static Manifest fromJson(std::string_view document);
    static Manifest decode(const platform::JsonObjectReader& object);

    friend bool operator==(const Manifest&, const Manifest&) = default;
};
