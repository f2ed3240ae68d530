#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

// An integer field of the binary property-list form as libplist 2.2 reads one
// of any width: big-endian, and of a field wider than 8 bytes only the low 8.
inline std::uint64_t binaryPropertyListField(std::string_view bytes, std::size_t at, std::size_t width)
{
    const std::size_t used = width > 8 ? 8 : width;
    std::uint64_t value = 0;
    for (std::size_t i = at + width - used; i < at + width; ++i)
        value = value << 8 | static_cast<unsigned char>(bytes[i]);
    return value;
}

}  // namespace platform
