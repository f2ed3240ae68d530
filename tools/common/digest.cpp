#include "common/digest.h"

#include <openssl/evp.h>

#include "common/openssl_handles.h"
#include "common/tool_error.h"

namespace qbtools {

std::string hexText(const unsigned char* bytes, std::size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

std::string sha256Hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr))
        throw ToolError("SHA-256 failed: " + opensslErrors());
    return hexText(digest, size);
}

}  // namespace qbtools
