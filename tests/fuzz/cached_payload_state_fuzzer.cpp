// The verification record beside a cached image: it decodes or fails with a
// valid UTF-8 message, and what decodes comes back the same from the JSON the
// installer writes for it.
#include <optional>

#include "foundation/cached_payload_state.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::optional<CachedPayloadState> state;
    try {
        state = CachedPayloadState::fromJson(qb::fuzz::text(data, size));
    } catch (const platform::JsonDecodingError& error) {
        qb::fuzz::checkUtf8(error.what());
        return 0;
    }
    qb::fuzz::check(CachedPayloadState::fromJson(state->toJson()) == *state,
                    "a cache record survives its own JSON");
    return 0;
}
