/*
 * Moves a release between JSON and the struct under the same ten keys, so an object filled by
 * encodeMembers can be read back by decode. A key renamed in only one of the two functions would
 * break that round trip.
 */
#include "foundation/release.h"

#include "foundation/widgets_prevention.h"

Release Release::decode(const platform::JsonObjectReader& object)
{
    return Release{
        .version = object.required<std::string>("version"),
        .buildVersion = object.required<std::string>("buildVersion"),
        .url = object.required<std::string>("url"),
        .size = object.required<std::int64_t>("size"),
        .installedSize = object.required<std::int64_t>("installedSize"),
        .sha512 = object.required<std::string>("sha512"),
        .format = object.required<std::string>("format"),
        .bundleId = object.required<std::string>("bundleId"),
        .teamId = object.required<std::string>("teamId"),
        .appName = object.required<std::string>("appName"),
    };
}

void Release::encodeMembers(platform::JsonWriter& writer) const
{
    // The fields join whatever object is open, with no beginObject or endObject here, so the
    // caller's own keys must differ from these ten.
    writer.field("version", version)
        .field("buildVersion", buildVersion)
        .field("url", url)
        .field("size", size)
        .field("installedSize", installedSize)
        .field("sha512", sha512)
        .field("format", format)
        .field("bundleId", bundleId)
        .field("teamId", teamId)
        .field("appName", appName);
}
