/*
 * Converts an attempt's result to its text and back by scanning one shared table, so the two
 * directions cannot disagree.
 */
#include "telemetry/telemetry_result.h"

#include <array>
#include <utility>

namespace {

constexpr std::array<std::pair<TelemetryResult, std::string_view>, 3> rawValues{{
    {TelemetryResult::success, "success"},
    {TelemetryResult::failed, "failed"},
    {TelemetryResult::cancelled, "cancelled"},
}};

}  // namespace

std::string_view rawValue(TelemetryResult result)
{
    for (const auto& [candidate, text] : rawValues)
        if (candidate == result) return text;
    // Reached only for a value that has no row in the table.
    return {};
}

std::optional<TelemetryResult> telemetryResultFromRawValue(std::string_view rawValue)
{
    for (const auto& [result, text] : rawValues)
        if (text == rawValue) return result;
    return std::nullopt;
}
