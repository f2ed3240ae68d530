#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// What sat at an install destination at one moment. Two snapshots are equal
// when every field is (dates exactly, no tolerance); replacing or touching the
// app bundle changes its file number or modification date.
struct InstallationSnapshot {
    bool exists = false;
    std::optional<std::string> bundleId;
    std::optional<std::string> version;
    std::optional<std::uint64_t> fileNumber;
    std::optional<std::chrono::system_clock::time_point> modificationDate;

    friend bool operator==(const InstallationSnapshot&, const InstallationSnapshot&) = default;
};
