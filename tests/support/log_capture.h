#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qb::test {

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
