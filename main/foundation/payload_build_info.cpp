/*
 * Reads the app's build information from JSON text: fromJson parses, decode picks the fields. Only
 * oemId may be absent, which leaves its optional empty; without one of the others decoding fails.
 */
#include "foundation/payload_build_info.h"

#include "foundation/widgets_prevention.h"

PayloadBuildInfo PayloadBuildInfo::fromJson(std::string_view document)
{
    return decode(platform::JsonObjectReader::parse(document));
}

PayloadBuildInfo PayloadBuildInfo::decode(const platform::JsonObjectReader& object)
{
    return PayloadBuildInfo{
        .productVersion = object.required<std::string>("productVersion"),
        .buildVersion = object.required<std::string>("buildVersion"),
        .region = object.required<std::string>("region"),
        .oemId = object.optional<std::string>("oemId"),
        .distributionKind = object.required<std::string>("distributionKind"),
    };
}
