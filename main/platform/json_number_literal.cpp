#include "platform/json_number_literal.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

namespace platform {
namespace {

// Larger exponents change nothing (the number is out of range or not whole
// either way) and stay far from overflowing the arithmetic below.
constexpr std::int64_t kExponentCap = std::int64_t{1} << 50;
constexpr std::size_t kMaxInt64Digits = 19;

// The literal's exponent part after "e" or "E", saturated at the cap.
std::int64_t exponentOf(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    std::int64_t exponent = 0;
    for (const char c : text) exponent = std::min(exponent * 10 + (c - '0'), kExponentCap);
    return negative ? -exponent : exponent;
}

}  // namespace

std::optional<std::int64_t> exactInt64OfNumberLiteral(std::string_view literal)
{
    const bool negative = literal.starts_with('-');
    if (negative) literal.remove_prefix(1);
    const std::size_t exponentAt = literal.find_first_of("eE");
    std::int64_t scale =
        exponentAt == std::string_view::npos ? 0 : exponentOf(literal.substr(exponentAt + 1));
    const std::string_view mantissa = literal.substr(0, exponentAt);

    // The value is digits x 10^scale.
    const std::size_t point = mantissa.find('.');
    std::string digits(mantissa.substr(0, point));
    if (point != std::string_view::npos) {
        const std::string_view fraction = mantissa.substr(point + 1);
        digits += fraction;
        scale -= static_cast<std::int64_t>(fraction.size());
    }
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.empty()) return 0;
    while (digits.back() == '0') {
        digits.pop_back();
        ++scale;
    }
    if (scale < 0) return std::nullopt;  // a nonzero digit after the point
    if (static_cast<std::int64_t>(digits.size()) + scale > static_cast<std::int64_t>(kMaxInt64Digits))
        return std::nullopt;
    digits.append(static_cast<std::size_t>(scale), '0');

    std::uint64_t magnitude = 0;  // at most 19 digits: fits
    std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (magnitude > largest) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > largest + 1) return std::nullopt;
    if (magnitude == largest + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
}

}  // namespace platform
