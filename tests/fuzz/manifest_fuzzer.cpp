// The release manifest as a release server sends it: it decodes or fails with
// a valid UTF-8 message, and what decodes comes back the same from its JSON.
#include "foundation/manifest.h"
#include "fuzz_support.h"

namespace {

std::string encode(const Manifest& manifest)
{
    platform::JsonWriter writer;
    writer.beginObject()
        .field("schemaVersion", manifest.schemaVersion)
        .field("region", manifest.region)
        .field("kind", manifest.kind)
        .key("releases")
        .beginObject();
    for (const auto& [architecture, release] : manifest.releases) {
        writer.key(architecture).beginObject();
        release.encodeMembers(writer);
        writer.endObject();
    }
    writer.endObject().endObject();
    return writer.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qb::fuzz::checkJsonRoundTrip<Manifest>(qb::fuzz::text(data, size), encode,
                                           "a manifest survives its own JSON");
    return 0;
}
