// The origin record a previous install left in the home directory: it decodes
// or fails with a valid UTF-8 message, and what decodes comes back the same
// from the JSON the installer writes for it.
#include "foundation/origin.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qb::fuzz::checkJsonRoundTrip<Origin>(
        qb::fuzz::text(data, size), [](const Origin& origin) { return origin.toJson(); },
        "an origin record survives its own JSON");
    return 0;
}
