#include "telemetry/event_time.h"

#include <cstdio>
#include <ctime>

std::string eventTimeText(std::chrono::system_clock::time_point moment)
{
    using namespace std::chrono;
    // Floor, not truncate, so an instant before 1970 keeps its milliseconds in 0-999.
    const auto seconds = floor<std::chrono::seconds>(moment);
    const auto milliseconds = duration_cast<std::chrono::milliseconds>(moment - seconds).count();
    const std::time_t whole = system_clock::to_time_t(seconds);
    std::tm local{};
    tzset();  // follow a time zone changed while we run
    localtime_r(&whole, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(milliseconds));
    return text;
}
