/*
 * Formats byte counts with integer arithmetic only, so no digit is lost to floating point. The
 * sign is split off first, then a unit is picked, the magnitude is rounded to an integer scaled by
 * a power of ten, and that integer is turned into text.
 */
#include "platform/byte_count_format.h"

#include <algorithm>
#include <array>

namespace platform {
namespace {

using Wide = unsigned __int128;

struct Unit {
    const char* name;
    int maxDecimals;
};

// The position carries meaning: entry i stands for 1000^(i + 1) bytes, so the order must not
// change.
constexpr std::array<Unit, 6> units{{{"KB", 0}, {"MB", 1}, {"GB", 2}, {"TB", 2}, {"PB", 2}, {"EB", 2}}};

Wide powerOf10(int exponent)
{
    Wide result = 1;
    while (exponent-- > 0) result *= 10;
    return result;
}

int digitCount(Wide value)
{
    int digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// `magnitude` / 1000^(unitIndex + 1), rounded half up to `decimals` places,
// as an integer scaled by 10^decimals.
Wide scaledValue(std::uint64_t magnitude, std::size_t unitIndex, int decimals)
{
    // For 1230000000 in GB with 2 decimals this is (123000000000 + 500000000) / 1000000000 = 123,
    // meaning 1.23. A large magnitude times 100 would overflow 64 bits, hence the wide type.
    const Wide divisor = powerOf10(3 * static_cast<int>(unitIndex + 1));
    const Wide numerator = static_cast<Wide>(magnitude) * powerOf10(decimals);
    return (numerator + divisor / 2) / divisor;
}

std::string decimalText(Wide scaled, int decimals)
{
    const Wide factor = powerOf10(decimals);
    std::string text = std::to_string(static_cast<std::uint64_t>(scaled / factor));
    Wide fraction = scaled % factor;
    int places = decimals;
    // Drops trailing zeros: 120 with 2 decimals leaves the fraction 2 in one place, giving "1.2".
    while (places > 0 && fraction % 10 == 0) {
        fraction /= 10;
        --places;
    }
    if (places > 0) {
        std::string digits = std::to_string(static_cast<std::uint64_t>(fraction));
        // Restores leading zeros the integer cannot hold: 105 with 2 decimals has the fraction 5,
        // padded to ".05".
        text += '.' + std::string(static_cast<std::size_t>(places) - digits.size(), '0') + digits;
    }
    return text;
}

}  // namespace

std::string formatByteCount(std::int64_t count)
{
    if (count == 0) return "Zero KB";
    const bool negative = count < 0;
    // Unsigned negation keeps INT64_MIN exact.
    const std::uint64_t magnitude =
        negative ? std::uint64_t{0} - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
    const std::string sign = negative ? "-" : "";
    if (magnitude < 1000) return sign + std::to_string(magnitude) + (magnitude == 1 ? " byte" : " bytes");

    std::size_t unit = 0;
    // The size check comes first and keeps the largest power at 10^18, which still fits 64 bits.
    while (unit + 1 < units.size() &&
           magnitude >= static_cast<std::uint64_t>(powerOf10(3 * static_cast<int>(unit + 2))))
        ++unit;
    for (;; ++unit) {
        // Digits are counted after rounding to a whole number. 9996000000 rounds to 10 GB, so one
        // decimal is allowed and the text is "10 GB".
        const Wide whole = scaledValue(magnitude, unit, 0);
        const int decimals =
            std::max(0, std::min(units[unit].maxDecimals, 3 - digitCount(whole == 0 ? 1 : whole)));
        const Wide scaled = scaledValue(magnitude, unit, decimals);
        // 999600 rounds to 1000 KB, so the next round shows it as "1 MB".
        if (scaled >= 1000 * powerOf10(decimals) && unit + 1 < units.size())
            continue;  // rounded up to 1000 of this unit: show it in the next one
        return sign + decimalText(scaled, decimals) + " " + units[unit].name;
    }
}

}  // namespace platform
