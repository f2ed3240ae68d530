/*
 * Checks how DownloadProgress turns byte counts and a rate into a fraction, a percentage and a
 * line of text. The fraction stays between 0 and 1 and the percentage between 0 and 100, even for
 * negative counts or a total of zero. Extreme values recur in the cases because the results must
 * hold at the limits of 64-bit integers.
 */
#include "foundation/download_progress.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();

TEST(DownloadProgress, FractionAndPercent)
{
    // Percentages round down: 999 of 1000 gives 99. Near int64Max a double is too coarse, so
    // int64Max - 1 has fraction 1.0 yet must report 99, and int64Max / 2 gives 49 because halving
    // the odd maximum drops a remainder.
    const std::tuple<std::int64_t, std::int64_t, double, std::int64_t> cases[] = {
        {0, 1000, 0.0, 0},
        {1, 1000, 0.001, 0},
        {999, 1000, 0.999, 99},
        {1000, 1000, 1.0, 100},
        {29, 100, 0.29, 29},  // not 28, as floor(0.29 * 100.0) would say
        {57, 100, 0.57, 57},
        {2000, 1000, 1.0, 100},
        {-5, 1000, 0.0, 0},
        {5, 0, 0.0, 0},
        {5, -10, 0.0, 0},
        {int64Max, int64Max, 1.0, 100},
        {int64Max - 1, int64Max, 1.0, 99},
        {int64Max / 2, int64Max, 0.5, 49},
        {int64Min, int64Max, 0.0, 0},
        {int64Max, 1, 1.0, 100},
    };
    for (const auto& [completed, total, fraction, percent] : cases) {
        const DownloadProgress progress{completed, total, 0};
        EXPECT_DOUBLE_EQ(progress.fraction(), fraction) << completed << "/" << total;
        EXPECT_EQ(progress.percent(), percent) << completed << "/" << total;
    }
}

TEST(DownloadProgress, DetailJoinsRateCompletedAndTotal)
{
    // The inner parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ((DownloadProgress{1'200'000, 12'300'000, 1234.9}).detail(), "1 KB/s \u00B7 1.2 MB / 12.3 MB");
    EXPECT_EQ((DownloadProgress{0, -532, 532.99}).detail(), "532 bytes/s \u00B7 Zero KB / -532 bytes");
}

TEST(DownloadProgress, RatesOfAnySizeFormatWithoutOverflow)
{
    // Negative and NaN rates become 0, and rates from 2^63 upwards stop at int64Max, since
    // converting such doubles directly to an integer is undefined behavior.
    const std::pair<double, std::int64_t> cases[] = {
        {1234.9, 1234},
        {-1.0, 0},
        {std::nan(""), 0},
        {-std::numeric_limits<double>::infinity(), 0},
        {std::numeric_limits<double>::infinity(), int64Max},
        {9223372036854775808.0, int64Max},
        {1e300, int64Max},
        {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
    };
    for (const auto& [rate, whole] : cases) {
        const DownloadProgress progress{int64Min, int64Max, rate};
        EXPECT_EQ(progress.wholeBytesPerSecond(), whole) << rate;
        EXPECT_FALSE(progress.detail().empty());
    }
    EXPECT_EQ((DownloadProgress{int64Min, int64Max, 1e300}).detail(), "9.22 EB/s \u00B7 -9.22 EB / 9.22 EB");
}

}  // namespace
