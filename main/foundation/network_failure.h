#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "foundation/install_failure.h"
#include "foundation/telemetry_stage.h"

// The network case of InstallFailure from a transport error: the message is
// the error's description; the category comes from the URL-loading code of a
// platform::UrlError ("unknown" for any other error); no HTTP status.
InstallFailure networkFailure(TelemetryStage stage, const std::exception& error,
                              std::optional<std::int64_t> downloadedBytes = std::nullopt,
                              std::optional<std::int64_t> payloadSizeBytes = std::nullopt);

// The network case from a refused response: 400-499 "http_4xx", 500-599
// "http_5xx", anything else or no status "invalid_response"; the status is
// kept as given.
InstallFailure networkResponseFailure(TelemetryStage stage, std::optional<std::int64_t> statusCode,
                                      std::string message,
                                      std::optional<std::int64_t> downloadedBytes = std::nullopt,
                                      std::optional<std::int64_t> payloadSizeBytes = std::nullopt);

// The category of a URL-loading error code ("offline", "dns", "timeout", "tls",
// "connection_reset", "connection_failed" or "unknown").
std::string networkCategory(int urlErrorCode);
