#pragma once

#include <string_view>

namespace platform {

// One line on standard error, the stand-in for the system log. Line feeds in
// the message are written as blanks so the entry stays one line.
void systemLog(std::string_view message) noexcept;

}  // namespace platform
