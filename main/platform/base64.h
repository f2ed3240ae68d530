#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

// Strict standard base64 (RFC 4648 alphabet with "=" padding): the length is a
// multiple of four, padding is required and only at the end, the bits the
// padding leaves over are zero, and any other character, white space and line
// breaks included, makes the text invalid. So a text it accepts is the one
// encoding of its bytes.
std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text);

}  // namespace platform
