/*
 * Writes the install origin as JSON and reads it back. toJson runs encode on a fresh writer, and
 * fromJson parses the text and passes the object to decode. Both directions spell out the same
 * keys, so a renamed or added field has to change in encode and decode together.
 */
#include "foundation/origin.h"

#include "foundation/widgets_prevention.h"

void Origin::encode(platform::JsonWriter& writer) const
{
    writer.beginObject()
        .field("schemaVersion", schemaVersion)
        .field("region", region)
        .field("bundleId", bundleId)
        .field("appVersion", appVersion)
        .field("installPath", installPath)
        .field("kind", kind)
        .optionalField("channelId", channelId)
        .optionalField("tid", tid)
        .endObject();
}

std::string Origin::toJson() const
{
    platform::JsonWriter writer;
    encode(writer);
    return writer.str();
}

Origin Origin::fromJson(std::string_view document)
{
    return decode(platform::JsonObjectReader::parse(document));
}

Origin Origin::decode(const platform::JsonObjectReader& object)
{
    // A document without schemaVersion is an error; the member's default of 1 serves only objects
    // built in code.
    return Origin{
        .schemaVersion = object.required<std::int64_t>("schemaVersion"),
        .region = object.required<std::string>("region"),
        .bundleId = object.required<std::string>("bundleId"),
        .appVersion = object.required<std::string>("appVersion"),
        .installPath = object.required<std::string>("installPath"),
        .kind = object.required<std::string>("kind"),
        .channelId = object.optional<std::string>("channelId"),
        .tid = object.optional<Tid>("tid"),
    };
}
