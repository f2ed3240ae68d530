#pragma once

#include <filesystem>
#include <string_view>

// The installer's log file, "Library/Logs/Quillbox/installer.log" in the home
// directory: one record per message, "<UTC timestamp> <text>\n", with every
// line feed inside the text followed by four spaces. Writing never fails the
// caller; a failure becomes one system-log line. Callable from any thread.
namespace InstallerLog {

// The log file's path (computed once per process).
const std::filesystem::path& url();

// Replaces the log with a new 0600 file holding "Installer session started".
// Called once per process, by the holder of the instance lock.
void reset() noexcept;

// Appends one record (creating a missing directory and file).
void write(std::string_view message) noexcept;

}  // namespace InstallerLog
