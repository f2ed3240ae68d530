#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The whole text as a signed 64-bit decimal: an optional sign, then ASCII
// digits only; nothing when anything else is there or the value is out of range.
std::optional<std::int64_t> parseDecimalInt64(std::string_view text);
