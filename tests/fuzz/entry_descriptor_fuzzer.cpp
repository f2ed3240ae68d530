// The bundle's entry.json: it decodes or fails with a valid UTF-8 message, and
// what decodes comes back the same from its JSON.
#include "foundation/entry_descriptor.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    EntryDescriptor descriptor;
    try {
        descriptor = EntryDescriptor::fromJson(qb::fuzz::text(data, size));
    } catch (const platform::JsonDecodingError& error) {
        qb::fuzz::checkUtf8(error.what());
        return 0;
    }
    platform::JsonWriter writer;
    writer.beginObject()
        .field("kind", descriptor.kind)
        .optionalField("channelId", descriptor.channelId)
        .optionalField("tid", descriptor.tid)
        .endObject();
    qb::fuzz::check(EntryDescriptor::fromJson(writer.str()) == descriptor, "an entry survives its own JSON");
    return 0;
}
