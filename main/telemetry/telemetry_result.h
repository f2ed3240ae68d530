#pragma once

#include <optional>
#include <string_view>

// How an install attempt ended, as the result event reports it.
enum class TelemetryResult { success, failed, cancelled };

std::string_view rawValue(TelemetryResult result);
std::optional<TelemetryResult> telemetryResultFromRawValue(std::string_view rawValue);
