#pragma once

#include <chrono>
#include <string>

// "yyyy-MM-dd HH:mm:ss.SSS" in the machine's current time zone, without a
// zone designator and with ASCII digits whatever the user's locale.
std::string eventTimeText(std::chrono::system_clock::time_point moment);
