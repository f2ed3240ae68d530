/*
 * Derives display values from a download snapshot, with each method clamping odd input itself so
 * that none depends on another having checked it.
 */
#include "foundation/download_progress.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "foundation/widgets_prevention.h"
#include "platform/byte_count_format.h"

double DownloadProgress::fraction() const
{
    if (totalBytes <= 0) return 0;
    const double ratio = static_cast<double>(completedBytes) / static_cast<double>(totalBytes);
    // More bytes than expected give 1, and a negative count gives 0.
    return std::min(std::max(ratio, 0.0), 1.0);
}

std::int64_t DownloadProgress::percent() const
{
    // Whole-number arithmetic: 29 of 100 bytes is 29 percent, where
    // floor(0.29 * 100.0) would give 28.
    if (totalBytes <= 0 || completedBytes <= 0) return 0;
    if (completedBytes >= totalBytes) return 100;
    // The product is formed in 128 bits because completedBytes * 100 would overflow 64 bits beyond
    // about 9.2e16 bytes.
    return static_cast<std::int64_t>(static_cast<__int128>(completedBytes) * 100 / totalBytes);
}

std::int64_t DownloadProgress::wholeBytesPerSecond() const
{
    // NaN needs its own test: it fails both range comparisons and would reach the cast, which is
    // undefined for it.
    if (std::isnan(bytesPerSecond) || bytesPerSecond <= 0) return 0;
    // 2^63 is the first double beyond the int64 range.
    if (bytesPerSecond >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(bytesPerSecond);
}

std::string DownloadProgress::detail() const
{
    return platform::formatByteCount(wholeBytesPerSecond()) + "/s \u00B7 " +
           platform::formatByteCount(completedBytes) + " / " + platform::formatByteCount(totalBytes);
}
