#include "foundation/cached_payload_state.h"

CachedPayloadState::CachedPayloadState(const Release& release, const Entry& entry)
    : region(entry.region),
      kind(entry.kind),
      version(release.version),
      buildVersion(release.buildVersion),
      url(release.url),
      size(release.size),
      installedSize(release.installedSize),
      sha512(release.sha512),
      format(release.format),
      bundleId(release.bundleId),
      teamId(release.teamId),
      appName(release.appName)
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
    state.version = object.required<std::string>("version");
    state.buildVersion = object.required<std::string>("buildVersion");
    state.url = object.required<std::string>("url");
    state.size = object.required<std::int64_t>("size");
    state.installedSize = object.required<std::int64_t>("installedSize");
    state.sha512 = object.required<std::string>("sha512");
    state.format = object.required<std::string>("format");
    state.bundleId = object.required<std::string>("bundleId");
    state.teamId = object.required<std::string>("teamId");
    state.appName = object.required<std::string>("appName");
    return state;
}

void CachedPayloadState::encode(platform::JsonWriter& writer) const
{
    writer.beginObject()
        .field("schemaVersion", schemaVersion)
        .field("region", region)
        .field("kind", kind)
        .field("version", version)
        .field("buildVersion", buildVersion)
        .field("url", url)
        .field("size", size)
        .field("installedSize", installedSize)
        .field("sha512", sha512)
        .field("format", format)
        .field("bundleId", bundleId)
        .field("teamId", teamId)
        .field("appName", appName)
        .endObject();
}

std::string CachedPayloadState::toJson() const
{
    platform::JsonWriter writer;
    encode(writer);
    return writer.str();
}
