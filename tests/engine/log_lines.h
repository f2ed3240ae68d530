/*
 * Reads back what the installer log gained by remembering the file's size at construction and
 * reading from that byte on. An object must therefore exist before the code under test logs, and
 * each query reads the file again.
 */
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/installer_log.h"

namespace qb::test {

// The installer log's messages written since this object was made, without
// their time stamps.
class LogLines {
public:
    LogLines() : start_(currentSize()) {}

    std::vector<std::string> messages() const
    {
        std::ifstream in(InstallerLog::url(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(start_));
        std::vector<std::string> result;
        std::string line;
        while (std::getline(in, line)) {
            // Four leading spaces mark a continuation: "T first" followed by "    second" becomes
            // the single message "first\nsecond".
            if (line.starts_with("    ") && !result.empty()) {
                result.back() += "\n" + line.substr(4);
                continue;
            }
            const std::size_t space = line.find(' ');
            result.push_back(space == std::string::npos ? line : line.substr(space + 1));
        }
        return result;
    }

    bool contains(const std::string& message) const
    {
        for (const std::string& line : messages())
            if (line == message) return true;
        return false;
    }

private:
    static std::uintmax_t currentSize()
    {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(InstallerLog::url(), error);
        // A log that cannot be measured, for instance one not yet created, counts as starting at
        // byte 0.
        return error ? 0 : size;
    }

    std::uintmax_t start_;
};

}  // namespace qb::test
