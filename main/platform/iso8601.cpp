/*
 * Splits a clock moment into a UTC calendar day and the time within that day, then formats both.
 */
#include "platform/iso8601.h"

#include <cstdio>

namespace platform {

std::string iso8601Timestamp(std::chrono::system_clock::time_point moment)
{
    using namespace std::chrono;
    // Rounds toward the past, so half a second before 1970 gives 23:59:59 of the previous day, not
    // a negative time.
    const auto seconds = floor<std::chrono::seconds>(moment);
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    const hh_mm_ss time{seconds - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                  static_cast<long>(time.seconds().count()));
    return text;
}

}  // namespace platform
