#pragma once

#include <cstdint>
#include <string>

namespace platform {

// A byte count as a file size in English, decimal units (1 KB = 1000 bytes):
//   0 -> "Zero KB"; 1 -> "1 byte"; 532 -> "532 bytes"; 1000 -> "1 KB";
//   1500 -> "2 KB"; 1200000 -> "1.2 MB"; 12300000 -> "12.3 MB";
//   123000000 -> "123 MB"; 1230000000 -> "1.23 GB"; INT64_MAX -> "9.22 EB".
// Rule: below 1000 the exact count in bytes; otherwise the largest unit
// (KB, MB, GB, TB, PB, EB) in which the value is at least 1, shown with at most
// three significant digits and at most 0 (KB), 1 (MB) or 2 (GB and up)
// decimals, rounded half up, trailing zeros dropped. A value that rounds up to
// 1000 moves to the next unit. Negative counts get a leading "-". Every int64
// value is exact, INT64_MIN included.
std::string formatByteCount(std::int64_t count);

}  // namespace platform
