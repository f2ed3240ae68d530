/*
 * Converts the cached payload's record to and from JSON, with the release's members written into
 * the same object as the record's own. fromJson and toJson handle text and delegate to decode and
 * encode, which must agree on the member names.
 */
#include "foundation/cached_payload_state.h"

#include "foundation/widgets_prevention.h"

CachedPayloadState::CachedPayloadState(const Release& release, const Entry& entry)
    : region(entry.region), kind(entry.kind), release(release)
{
}

CachedPayloadState CachedPayloadState::fromJson(std::string_view document)
{
    return decode(platform::JsonObjectReader::parse(document));
}

CachedPayloadState CachedPayloadState::decode(const platform::JsonObjectReader& object)
{
    CachedPayloadState state;
    state.schemaVersion = object.required<std::int64_t>("schemaVersion");
    state.region = object.required<std::string>("region");
    state.kind = object.required<std::string>("kind");
    // Release reads from the same object, not from a nested one, matching encodeMembers below.
    state.release = Release::decode(object);
    return state;
}

void CachedPayloadState::encode(platform::JsonWriter& writer) const
{
    writer.beginObject().field("schemaVersion", schemaVersion).field("region", region).field("kind", kind);
    release.encodeMembers(writer);
    writer.endObject();
}

std::string CachedPayloadState::toJson() const
{
    platform::JsonWriter writer;
    encode(writer);
    return writer.str();
}
