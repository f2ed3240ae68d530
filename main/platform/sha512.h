#pragma once

#include <cstddef>
#include <string>

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace platform {

// Incremental SHA-512 (FIPS 180-4) on OpenSSL's EVP implementation, which
// uses the processor's fastest code path.
class Sha512 {
public:
    Sha512();
    ~Sha512();
    Sha512(const Sha512&) = delete;
    Sha512& operator=(const Sha512&) = delete;

    void update(const void* data, std::size_t length);

    // The 64-byte digest in standard base64 (RFC 4648 alphabet, "=" padding,
    // no line breaks): 88 characters. Ends the computation.
    std::string finalBase64();

private:
    EVP_MD_CTX* context_;
};

}  // namespace platform
