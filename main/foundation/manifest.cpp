/*
 * Reads a release manifest from JSON text: fromJson parses it, and decode takes the top-level
 * fields and has each entry of releases decoded as a Release.
 */
#include "foundation/manifest.h"

#include "foundation/widgets_prevention.h"

Manifest Manifest::fromJson(std::string_view document)
{
    return decode(platform::JsonObjectReader::parse(document));
}

Manifest Manifest::decode(const platform::JsonObjectReader& object)
{
    return Manifest{
        .schemaVersion = object.required<std::int64_t>("schemaVersion"),
        .region = object.required<std::string>("region"),
        .kind = object.required<std::string>("kind"),
        .releases = object.requiredMap<Release>("releases"),
    };
}
