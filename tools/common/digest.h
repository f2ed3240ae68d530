#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qbtools {

// Lower-case hexadecimal text of bytes.
std::string hexText(const unsigned char* bytes, std::size_t size);

// SHA-256 of bytes in memory, as lower-case hexadecimal; throws ToolError.
std::string sha256Hex(std::string_view bytes);

}  // namespace qbtools
