#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace platform {

// A child process could not be started (missing or non-executable file, a
// relative path, no resources). what() is the description the user sees.
class LaunchError : public std::runtime_error {
public:
    LaunchError(std::filesystem::path executable, int errorNumber);

    const std::filesystem::path& executable() const { return executable_; }
    int code() const { return code_; }

private:
    std::filesystem::path executable_;
    int code_;
};

}  // namespace platform
