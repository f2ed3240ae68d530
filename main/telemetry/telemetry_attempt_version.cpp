// How the installed version relates to the one being installed.
#include <algorithm>
#include <charconv>

#include "telemetry/telemetry_attempt.h"

// Cuts the text at each dot: "1.20.3" gives 1, 20, 3. An empty piece fails the whole version, so
// "", "1..2" and "1.2." all give none.
std::optional<std::vector<std::int64_t>> TelemetryAttempt::numericVersion(std::string_view version)
{
    std::vector<std::int64_t> numbers;
    while (true) {
        const auto dot = version.find('.');
        const std::string_view piece = version.substr(0, dot);
        // Digits only: from_chars alone would take a leading minus sign.
        if (piece.empty() ||
            !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        std::int64_t value = 0;
        const auto [stop, error] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
        // Digits alone can still exceed 64 bits; such a piece makes the version not numeric.
        if (error != std::errc() || stop != piece.data() + piece.size()) return std::nullopt;
        numbers.push_back(value);
        if (dot == std::string_view::npos) return numbers;
        version.remove_prefix(dot + 1);
    }
}

std::string TelemetryAttempt::versionRelation(const std::optional<std::string>& installedVersion,
                                              const std::optional<std::string>& targetVersion,
                                              std::string_view installationType)
{
    if (installationType == "fresh") return "fresh";
    if (installationType == "unknown") return "unknown";
    if (!installedVersion || !targetVersion) return "unknown";
    // Compared as text before parsing, so two equal versions such as "1.0-beta" count as a
    // reinstall although neither is numeric.
    if (*installedVersion == *targetVersion) return "reinstall";
    const auto installed = numericVersion(*installedVersion);
    const auto target = numericVersion(*targetVersion);
    if (!installed || !target) return "unknown";
    const std::size_t length = std::max(installed->size(), target->size());
    // The first differing number decides, and a missing one counts as 0: "1.9" to "1.10" is an
    // upgrade since 9 < 10, while "1.2" and "1.2.0" run through to "reinstall".
    for (std::size_t i = 0; i < length; ++i) {
        const std::int64_t left = i < installed->size() ? (*installed)[i] : 0;
        const std::int64_t right = i < target->size() ? (*target)[i] : 0;
        if (left < right) return "upgrade";
        if (left > right) return "downgrade";
    }
    return "reinstall";
}
