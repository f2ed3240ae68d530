#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// The value of a JSON number literal (as the grammar allows: "-1", "2.50",
// "1e16", "9007199254740993.0") when it is exactly a whole number within the
// signed 64-bit range; none when it has a nonzero fraction or lies outside
// that range. Judged on the digits themselves, never through a double.
std::optional<std::int64_t> exactInt64OfNumberLiteral(std::string_view literal);

}  // namespace platform
