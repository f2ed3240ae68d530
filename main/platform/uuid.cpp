/*
 * Makes a random UUID: sixteen bytes from OpenSSL, or from the kernel when OpenSSL fails, get
 * their version and variant bits set and are written out as hexadecimal.
 */
#include "platform/uuid.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace platform {
namespace {

void fillRandom(std::array<std::uint8_t, 16>& bytes)
{
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1) return;
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = getrandom(bytes.data() + done, bytes.size() - done, 0);
        // A signal interrupted the call before it gave any bytes; asking again continues from the
        // same place.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "no random bytes for a UUID");
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string uuidString()
{
    std::array<std::uint8_t, 16> bytes{};
    fillRandom(bytes);
    // The low bits stay random: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF on the next line.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant

    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace platform
