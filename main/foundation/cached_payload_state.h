#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/entry.h"
#include "foundation/release.h"
#include "platform/json_object_reader.h"
#include "platform/json_writer.h"

// The verification record of the cached payload ("payload-verified.json"):
// the edition it was made for and every field of the release it was verified
// against. A cached image is reused only while its record equals the one
// built from the current release and entry. In the file the release's ten
// members stand flat beside "schemaVersion", "region" and "kind".
class CachedPayloadState {
public:
    static constexpr std::int64_t currentSchemaVersion = 1;

    // Schema version 1, the entry's region and kind, the release's ten fields.
    CachedPayloadState(const Release& release, const Entry& entry);

    // Throws platform::JsonDecodingError; takes any schema version.
    static CachedPayloadState fromJson(std::string_view document);
    static CachedPayloadState decode(const platform::JsonObjectReader& object);

    // The compact one-line form, keys in field order.
    std::string toJson() const;
    void encode(platform::JsonWriter& writer) const;

    // Field by field, in order: schema version, region, kind, the release.
    friend bool operator==(const CachedPayloadState&, const CachedPayloadState&) = default;

    std::int64_t schemaVersion = currentSchemaVersion;
    std::string region;
    std::string kind;
    Release release;

private:
    CachedPayloadState() = default;
};
