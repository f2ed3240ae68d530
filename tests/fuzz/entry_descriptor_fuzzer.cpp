// The bundle's entry.json: it decodes or fails with a valid UTF-8 message, and
// what decodes comes back the same from its JSON.
#include "foundation/entry_descriptor.h"
#include "fuzz_support.h"
#include "platform/json_writer.h"

namespace {

std::string encode(const EntryDescriptor& descriptor)
{
    platform::JsonWriter writer;
    writer.beginObject()
        .field("kind", descriptor.kind)
        .optionalField("channelId", descriptor.channelId)
        .optionalField("tid", descriptor.tid)
        .endObject();
    return writer.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qb::fuzz::checkJsonRoundTrip<EntryDescriptor>(qb::fuzz::text(data, size), encode,
                                                  "an entry survives its own JSON");
    return 0;
}
