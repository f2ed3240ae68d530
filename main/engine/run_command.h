#pragma once

#include <string>
#include <vector>

class VerificationCancellation;

namespace InstallerEngine {

// Runs the tool at the absolute path `executable` with `arguments` (no shell,
// no search path), logs it under that path, and returns its standard output and standard
// error together, or the empty text when they are not UTF-8. Blocks until the
// child has exited: call it on a worker. Throws platform::LaunchError when the
// tool cannot be started, platform::CancellationError when `cancellation` is
// cancelled before or during the run, and InstallFailure for a non-zero exit
// or an end by a signal, which the log tells apart. A system tool's path
// ("/usr/bin/hdiutil") starts its stand-in in the main bundle's Helpers.
std::string run(const std::string& executable, const std::vector<std::string>& arguments,
                VerificationCancellation* cancellation = nullptr);

}  // namespace InstallerEngine
