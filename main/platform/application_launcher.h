#pragma once

#include <filesystem>

namespace platform {

// Starts the bundle's Contents/MacOS/<CFBundleExecutable> (from its
// Info.plist; names with "/" refused) as a detached process in its own
// session with the installer's environment, stdin from /dev/null and no
// descriptors beyond 0-2. It is not waited for and leaves no zombie behind.
// False when it cannot be started.
bool openApplication(const std::filesystem::path& appBundle);

}  // namespace platform
