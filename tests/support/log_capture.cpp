/*
 * Reads back installer log entries: LogCapture remembers the log's size when made and later parses
 * only what lies beyond it. Each call to messages() reopens the file, so it sees entries added
 * since the last call.
 */
#include "support/log_capture.h"

#include <filesystem>
#include <fstream>

#include "foundation/installer_log.h"

namespace qb::test {

LogCapture::LogCapture()
{
    std::error_code missing;
    const auto size = std::filesystem::file_size(InstallerLog::url(), missing);
    // With no log file yet, everything written later is new.
    start_ = missing ? 0 : size;
}

std::vector<std::string> logMessagesIn(std::istream& log)
{
    std::vector<std::string> messages;
    for (std::string line; std::getline(log, line);) {
        // Continuation lines carry four spaces in place of the timestamp.
        if (line.starts_with("    ") && !messages.empty()) {
            messages.back() += "\n" + line.substr(4);
            continue;
        }
        const auto space = line.find(' ');
        // Cuts through the first space: "T1 started" gives "started".
        messages.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return messages;
}

std::vector<std::string> logMessagesIn(const std::filesystem::path& file)
{
    std::ifstream log(file, std::ios::binary);
    return logMessagesIn(log);
}

std::vector<std::string> LogCapture::messages() const
{
    std::ifstream log(InstallerLog::url(), std::ios::binary);
    log.seekg(static_cast<std::streamoff>(start_));
    return logMessagesIn(log);
}

std::vector<std::string> LogCapture::messagesStartingWith(const std::string& prefix) const
{
    std::vector<std::string> matching;
    for (auto& message : messages())
        if (message.starts_with(prefix)) matching.push_back(message);
    return matching;
}

}  // namespace qb::test
