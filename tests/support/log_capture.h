#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>
#include <vector>

namespace qb::test {

// The messages of an installer log, without their timestamps; a message's
// own line breaks come back inside it.
std::vector<std::string> logMessagesIn(std::istream& log);
// The same for a whole log file; none when there is no such file.
std::vector<std::string> logMessagesIn(const std::filesystem::path& file);

// The installer log's messages written after this object was made, without
// their timestamps; a message's own line breaks come back inside it.
class LogCapture {
public:
    LogCapture();

    std::vector<std::string> messages() const;
    std::vector<std::string> messagesStartingWith(const std::string& prefix) const;

private:
    std::uintmax_t start_ = 0;
};

}  // namespace qb::test
