#include "telemetry/decimal_integer.h"

#include <charconv>

std::optional<std::int64_t> parseDecimalInt64(std::string_view text)
{
    // from_chars takes a minus sign but no plus; strip it ourselves and make
    // sure a digit follows, so "+-5" stays invalid.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    }
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value, 10);
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}
