#pragma once

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "telemetry/telemetry_configuration.h"

// Posts one encoded telemetry event over HTTPS, best effort: one try, the
// outcome goes only to the installer log, nothing is thrown or returned.
namespace TelemetryTransport {

// Bounds the whole exchange, connecting included, unless the configuration
// says otherwise.
inline constexpr std::chrono::milliseconds kTimeout = TelemetryConfiguration::kDefaultTransportTimeout;
// The longest answer read, decoded; {"code":0} needs a few bytes. A longer
// one is not read on and counts as an answer without code 0.
inline constexpr std::int64_t kAnswerMaxBodyBytes = 4096;

// Runs the exchange on a detached utility-priority worker and waits for it.
// Nothing cancels it: an event handed over is always attempted, and the
// caller resumes (on the main thread) only after its log line is written.
QCoro::Task<void> send(std::string body, TelemetryConfiguration configuration, std::string eventName);

// The exchange itself, blocking the calling worker thread; the body of the
// worker that `send` starts.
void sendWithoutCallerCancellation(const std::string& body, const TelemetryConfiguration& configuration,
                                   const std::string& eventName);

}  // namespace TelemetryTransport
