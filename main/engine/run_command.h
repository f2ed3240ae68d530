#pragma once

#include <cstddef>
#include <string>
#include <vector>

class VerificationCancellation;

namespace InstallerEngine {

// The most of a tool's output that run keeps: far more than any tool prints
// (several megabytes come back whole), far less than would strain memory.
inline constexpr std::size_t kToolOutputLimit = std::size_t{16} << 20;

// Runs the tool at the absolute path `executable` with `arguments` (no shell,
// no search path), logs it under that path, and returns its standard output and standard
// error together, or the empty text when they are not UTF-8. Blocks until the
// child has exited: call it on a worker. Throws platform::LaunchError when the
// tool cannot be started, platform::CancellationError when `cancellation` is
// cancelled before or during the run, and InstallFailure for a non-zero exit
// or an end by a signal, which the log tells apart. A system tool's path
// ("/usr/bin/hdiutil") starts its stand-in in the main bundle's Helpers.
//
// The output is returned whole up to kToolOutputLimit bytes. Past that the
// run fails with its own InstallFailure whatever the exit, and the rest is
// read and dropped until the tool ends: a tool that writes without end takes
// no more memory, and runs to its own end (cleaning up after itself) unless
// cancelled. A failure's log record and text carry only the output's
// beginning, kOutputExcerptLimit bytes at most, and how much they left out.
std::string run(const std::string& executable, const std::vector<std::string>& arguments,
                VerificationCancellation* cancellation = nullptr);

}  // namespace InstallerEngine
