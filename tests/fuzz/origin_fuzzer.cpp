// The origin record a previous install left in the home directory: it decodes
// or fails with a valid UTF-8 message, and what decodes comes back the same
// from the JSON the installer writes for it.
#include "foundation/origin.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string written;
    try {
        written = Origin::fromJson(qb::fuzz::text(data, size)).toJson();
    } catch (const platform::JsonDecodingError& error) {
        qb::fuzz::checkUtf8(error.what());
        return 0;
    }
    qb::fuzz::check(Origin::fromJson(written).toJson() == written, "an origin record survives its own JSON");
    return 0;
}
