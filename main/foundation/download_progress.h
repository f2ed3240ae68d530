#pragma once

#include <cstdint>
#include <string>

// A snapshot of a running payload download, with the values derived for the
// progress bar, the log and the metrics line. No validation: any values are
// shown without overflow.
struct DownloadProgress {
    std::int64_t completedBytes = 0;
    std::int64_t totalBytes = 0;
    double bytesPerSecond = 0;

    // completed / total within 0...1; 0 when the total is 0 or less.
    double fraction() const;
    // The whole percent done, 0...100, rounded down; 100 only when complete.
    std::int64_t percent() const;
    // "<rate>/s · <completed> / <total>", each a file-style byte count.
    std::string detail() const;

    // The rate as whole bytes per second: truncated, NaN and negatives 0,
    // saturated at INT64_MAX.
    std::int64_t wholeBytesPerSecond() const;
};
