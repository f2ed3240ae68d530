/*
 * Pins the text made from byte counts with one table of counts and expected strings, covering unit
 * changes, rounding, negative counts and both ends of the 64-bit range.
 */
#include "platform/byte_count_format.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(ByteCountFormat, FileStyleInDecimalUnits)
{
    // KB show no decimals, MB at most one and larger units at most two, within three digits:
    // 12.345 GB becomes 12.3. Halves round away from zero, so 1.25 MB becomes 1.3. The lowest
    // count has a magnitude of 2^63, which its own type cannot hold.
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "Zero KB"},
        {1, "1 byte"},
        {2, "2 bytes"},
        {532, "532 bytes"},
        {999, "999 bytes"},
        {1000, "1 KB"},
        {1499, "1 KB"},
        {1500, "2 KB"},
        {999'499, "999 KB"},
        {999'500, "1 MB"},  // rounds up into the next unit
        {1'000'000, "1 MB"},
        {1'200'000, "1.2 MB"},
        {1'250'000, "1.3 MB"},
        {12'300'000, "12.3 MB"},
        {99'960'000, "100 MB"},
        {123'000'000, "123 MB"},
        {1'000'000'000, "1 GB"},
        {1'230'000'000, "1.23 GB"},
        {1'205'000'000, "1.21 GB"},
        {12'345'000'000, "12.3 GB"},
        {123'456'000'000, "123 GB"},
        {4'500'000'000'000, "4.5 TB"},
        {1'000'000'000'000'000'000, "1 EB"},
        {-1, "-1 byte"},
        {-532, "-532 bytes"},
        {-1'200'000, "-1.2 MB"},
        {std::numeric_limits<std::int64_t>::max(), "9.22 EB"},
        {std::numeric_limits<std::int64_t>::min(), "-9.22 EB"},
    };
    for (const auto& [count, text] : cases) EXPECT_EQ(platform::formatByteCount(count), text) << count;
}

}  // namespace
