/*
 * Builds the user's message once, at construction, and keeps the path and errno value beside it.
 */
#include "platform/launch_error.h"

#include <cstring>

namespace platform {

namespace {

std::string describe(const std::filesystem::path& executable, int errorNumber)
{
    return "The program \u201c" + executable.string() +
           "\u201d could not be started: " + std::strerror(errorNumber) + ".";
}

}  // namespace

// The base class is initialised first, so describe reads the path before it is moved from.
LaunchError::LaunchError(std::filesystem::path executable, int errorNumber)
    : std::runtime_error(describe(executable, errorNumber)),
      executable_(std::move(executable)),
      code_(errorNumber)
{
}

}  // namespace platform
