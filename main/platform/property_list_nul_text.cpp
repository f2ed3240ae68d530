#include "platform/property_list_nul_text.h"

#include <cstddef>
#include <cstdint>

namespace platform {
namespace {

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr std::size_t kTrailerSize = 32;
constexpr unsigned kUtf16StringMarker = 0x6;
constexpr unsigned kIntegerMarker = 0x1;

std::uint64_t bigEndian(std::string_view bytes, std::size_t at, std::size_t size)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The code-unit count of the UTF-16 string object at `at` and where its
// characters start; false for a length libplist would not read either.
bool utf16Length(std::string_view bytes, std::size_t at, std::uint64_t& count, std::size_t& start)
{
    const unsigned marker = static_cast<unsigned char>(bytes[at]);
    count = marker & 0xF;
    start = at + 1;
    if (count != 0xF) return true;
    // A long string's length follows as an integer object of 1 to 16 bytes.
    if (start >= bytes.size()) return false;
    const unsigned lengthMarker = static_cast<unsigned char>(bytes[start]);
    const unsigned power = lengthMarker & 0xF;
    if (lengthMarker >> 4 != kIntegerMarker || power > 4) return false;
    const std::size_t size = std::size_t{1} << power;
    if (bytes.size() - start - 1 < size) return false;
    // Of a 16-byte integer only the low 8 bytes can be a length.
    const std::size_t used = size > 8 ? 8 : size;
    count = bigEndian(bytes, start + 1 + size - used, used);
    start += 1 + size;
    return true;
}

bool binaryHoldsNulText(std::string_view bytes)
{
    if (bytes.size() < kBinaryMagic.size() + kTrailerSize) return false;
    const std::size_t trailer = bytes.size() - kTrailerSize;
    const std::size_t offsetSize = static_cast<unsigned char>(bytes[trailer + 6]);
    const std::uint64_t objects = bigEndian(bytes, trailer + 8, 8);
    const std::uint64_t table = bigEndian(bytes, trailer + 24, 8);
    if (offsetSize < 1 || offsetSize > 8 || table >= trailer) return false;
    // Every object the table lists, whether or not the root reaches it.
    const std::uint64_t listed = (trailer - table) / offsetSize;
    for (std::uint64_t i = 0; i < objects && i < listed; ++i) {
        const std::uint64_t at =
            bigEndian(bytes, static_cast<std::size_t>(table + i * offsetSize), offsetSize);
        if (at >= bytes.size() || static_cast<unsigned char>(bytes[at]) >> 4 != kUtf16StringMarker) continue;
        std::uint64_t count = 0;
        std::size_t start = 0;
        if (!utf16Length(bytes, static_cast<std::size_t>(at), count, start)) continue;
        for (std::uint64_t unit = 0; unit < count && start + 2 * unit + 1 < bytes.size(); ++unit)
            if (bytes[start + 2 * unit] == '\0' && bytes[start + 2 * unit + 1] == '\0') return true;
    }
    return false;
}

}  // namespace

bool propertyListHoldsNulText(std::string_view bytes)
{
    if (bytes.starts_with(kBinaryMagic)) return binaryHoldsNulText(bytes);
    return bytes.find('\0') != std::string_view::npos;
}

}  // namespace platform
