#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace InstallerEngine {

// Replaces the origin file within the install transaction and can put the
// previous one back. A regular file that exists but cannot be read is moved
// aside before the new record is written and moved back on roll-back, never
// deleted; anything else at the path that cannot be read (nothing, a folder)
// counts as "no previous origin", and a folder there fails the write.
class OriginFileUpdate {
public:
    // Reads the current file's bytes right away.
    explicit OriginFileUpdate(std::filesystem::path file);
    OriginFileUpdate(const OriginFileUpdate&) = delete;
    OriginFileUpdate& operator=(const OriginFileUpdate&) = delete;

    // Writes `json` atomically and sets the file to 0600.
    void write(const std::string& json);
    // After success: drops a previous file that was moved aside.
    void commit() noexcept;
    // After a failure: the previous bytes back, the previous file back from
    // aside, or the new file removed when there was none. Never fails.
    void rollBack() noexcept;

private:
    std::filesystem::path file_;
    std::optional<std::string> previousBytes_;
    bool previousUnreadable_ = false;
    std::optional<std::filesystem::path> setAside_;
    bool written_ = false;
};

}  // namespace InstallerEngine
