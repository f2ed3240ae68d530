#pragma once

#include <chrono>

namespace qb::test {

// A time-out for exchanges that tests hold or that a busy machine answers
// late: far past any answer a test waits for, yet well inside ctest's own
// limit, so only a test about the time-out itself ever meets it.
inline constexpr std::chrono::milliseconds kPatientTimeout = std::chrono::minutes(5);

}  // namespace qb::test
