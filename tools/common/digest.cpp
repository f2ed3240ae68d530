/*
 * Computes SHA-256 digests as lowercase hexadecimal, either of bytes in memory or of an open file
 * read in chunks. FileSha256 keeps its algorithm, context and buffer between files, so one object
 * can hash many files in turn but not two at once.
 */
#include "common/digest.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/tool_error.h"

namespace qbtools {
namespace {

constexpr std::size_t kChunk = std::size_t{256} << 10;

}  // namespace

std::string hexText(const unsigned char* bytes, std::size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        // High half first: the byte 0xAF becomes "af", and 0x05 keeps its zero as "05".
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

// The algorithm is fetched once here rather than looked up again for every file.
FileSha256::FileSha256()
    : algorithm_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), context_(EVP_MD_CTX_new()), buffer_(kChunk)
{
    if (!algorithm_ || !context_) throw ToolError("SHA-256 failed: " + opensslErrors());
}

// Reads from the descriptor's current position. A negative `fileSize` means unknown, and reading
// then goes on until read returns 0.
std::string FileSha256::hexDigest(int fd, const std::string& path, std::int64_t fileSize)
{
    std::int64_t done = 0;
    // Starting afresh drops whatever an earlier file that failed midway left in the context.
    if (!EVP_DigestInit_ex(context_.get(), algorithm_.get(), nullptr))
        throw ToolError("SHA-256 failed: " + opensslErrors());
    while (true) {
        const ssize_t got = read(fd, buffer_.data(), buffer_.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            throw ToolError(path + ": " + std::strerror(errno));
        }
        if (got == 0) break;
        if (!EVP_DigestUpdate(context_.get(), buffer_.data(), static_cast<std::size_t>(got)))
            throw ToolError("SHA-256 failed: " + opensslErrors());
        done += got;
        // A short read that reaches the expected size saves the final empty read. A 300 KiB file
        // takes a full 256 KiB chunk, then 44 KiB, and stops.
        if (static_cast<std::size_t>(got) < buffer_.size() && fileSize >= 0 && done >= fileSize) break;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!EVP_DigestFinal_ex(context_.get(), digest, &size))
        throw ToolError("SHA-256 failed: " + opensslErrors());
    return hexText(digest, size);
}

}  // namespace qbtools
