#pragma once

#include <filesystem>
#include <string>

// A program location recorded by the desktop app: the region of the
// configuration file it came from ("cn" or "global") and the app bundle path.
struct ProgramPathCandidate {
    std::string region;
    std::filesystem::path url;

    friend bool operator==(const ProgramPathCandidate&, const ProgramPathCandidate&) = default;
};
