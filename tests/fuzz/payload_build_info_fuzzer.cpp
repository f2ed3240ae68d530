// The build information inside a mounted image: it decodes or fails with a
// valid UTF-8 message, and what decodes comes back the same from its JSON.
#include "foundation/payload_build_info.h"
#include "fuzz_support.h"
#include "platform/json_writer.h"

namespace {

std::string encode(const PayloadBuildInfo& info)
{
    platform::JsonWriter writer;
    writer.beginObject()
        .field("productVersion", info.productVersion)
        .field("buildVersion", info.buildVersion)
        .field("region", info.region)
        .optionalField("oemId", info.oemId)
        .field("distributionKind", info.distributionKind)
        .endObject();
    return writer.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qb::fuzz::checkJsonRoundTrip<PayloadBuildInfo>(qb::fuzz::text(data, size), encode,
                                                   "build information survives its own JSON");
    return 0;
}
