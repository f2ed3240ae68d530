/*
 * Feeds data piece by piece into an OpenSSL digest context owned by the object and returns the
 * result as base64 text. The context is initialised only in the constructor, so finalBase64()
 * comes last and another digest needs a new object.
 */
#include "platform/sha512.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace platform {

Sha512::Sha512() : context_(EVP_MD_CTX_new())
{
    if (!context_ || EVP_DigestInit_ex(context_, EVP_sha512(), nullptr) != 1) {
        // A throwing constructor runs no destructor, so the context is released here; freeing null
        // does nothing.
        EVP_MD_CTX_free(context_);
        throw std::runtime_error("SHA-512 is not available");
    }
}

Sha512::~Sha512() { EVP_MD_CTX_free(context_); }

void Sha512::update(const void* data, std::size_t length)
{
    if (EVP_DigestUpdate(context_, data, length) != 1) throw std::runtime_error("SHA-512 computation failed");
}

std::string Sha512::finalBase64()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, digest, &length) != 1)
        throw std::runtime_error("SHA-512 computation failed");
    // EVP_EncodeBlock writes padded standard base64 with no line breaks.
    std::string text(std::size_t{4} * ((length + 2) / 3), '\0');
    // The NUL it appends lands on the string's own terminator, index 88 for a 64-byte digest.
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest, static_cast<int>(length));
    text.resize(static_cast<std::size_t>(written));
    return text;
}

}  // namespace platform
