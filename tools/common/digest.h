#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/openssl_handles.h"

namespace qbtools {

// Lower-case hexadecimal text of bytes.
std::string hexText(const unsigned char* bytes, std::size_t size);

// SHA-256 of bytes in memory, as lower-case hexadecimal; throws ToolError.
std::string sha256Hex(std::string_view bytes);

// SHA-256 of whole files read in fixed-size chunks, so memory stays the same
// whatever their size. One per thread: the digest context and the buffer are
// reused from file to file.
class FileSha256 {
public:
    FileSha256();
    // Reads `fd` from its position to the end; throws ToolError naming `path`.
    // With the file's size, a short read that completes it is taken as its
    // end, sparing the read that would return nothing.
    std::string hexDigest(int fd, const std::string& path, std::int64_t fileSize = -1);

private:
    OsslPtr<EVP_MD> algorithm_;
    OsslPtr<EVP_MD_CTX> context_;
    std::vector<unsigned char> buffer_;
};

}  // namespace qbtools
