#pragma once

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

namespace qb::test {

// A size field of /proc/self/status in bytes ("VmHWM", the peak resident
// size; "VmRSS"). Writing "5" to /proc/self/clear_refs resets the peak.
inline std::int64_t statusBytes(const std::string& name)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(name + ":")) return std::stoll(line.substr(name.size() + 1)) * 1024;
    throw std::runtime_error("no " + name + " in /proc/self/status");
}

}  // namespace qb::test
