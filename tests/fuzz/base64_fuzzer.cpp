// The base64 of a release's SHA-512 digest in the manifest. The decoder is
// strict, so what it accepts is the one standard encoding of the bytes it
// gives: encoded again it is the input, character for character (the digest
// check later compares exactly that text). And any bytes, encoded by the
// encoder here, decode back to themselves.
#include <algorithm>
#include <vector>

#include "fuzz_support.h"
#include "platform/base64.h"

namespace {

// RFC 4648 with "=" padding; kept apart from the code under test.
std::string encode(const std::uint8_t* data, std::size_t size)
{
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    for (std::size_t i = 0; i < size; i += 3) {
        const std::size_t count = std::min<std::size_t>(3, size - i);
        std::uint32_t group = std::uint32_t{data[i]} << 16;
        if (count > 1) group |= std::uint32_t{data[i + 1]} << 8;
        if (count > 2) group |= data[i + 2];
        for (std::size_t digit = 0; digit < 4; ++digit)
            text += digit <= count ? alphabet[group >> (18 - 6 * digit) & 0x3f] : '=';
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = qb::fuzz::text(data, size);
    if (const auto decoded = platform::decodeBase64(text))
        qb::fuzz::check(encode(decoded->data(), decoded->size()) == text,
                        "what is accepted is the standard encoding of what it decodes to");

    const auto again = platform::decodeBase64(encode(data, size));
    qb::fuzz::check(again && *again == std::vector<std::uint8_t>(data, data + size),
                    "the standard encoding of any bytes decodes back to them");
    return 0;
}
