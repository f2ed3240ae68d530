// The verification record beside a cached image: it decodes or fails with a
// valid UTF-8 message, and what decodes comes back the same from the JSON the
// installer writes for it.
#include "foundation/cached_payload_state.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    qb::fuzz::checkJsonRoundTrip<CachedPayloadState>(
        qb::fuzz::text(data, size), [](const CachedPayloadState& state) { return state.toJson(); },
        "a cache record survives its own JSON");
    return 0;
}
