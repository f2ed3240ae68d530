#pragma once

#include <chrono>
#include <string>

namespace platform {

// ISO 8601 internet date and time in UTC with whole seconds, e.g.
// "2026-12-14T07:17:48Z" (always 20 characters for years 0000-9999).
std::string iso8601Timestamp(std::chrono::system_clock::time_point moment = std::chrono::system_clock::now());

}  // namespace platform
