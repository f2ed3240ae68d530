#pragma once

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "platform/cancellation_token.h"
#include "support/log_capture.h"

namespace qb::test {

// An Info.plist value: a string, or a (non-negative) integer where a test needs the wrong type.
using PlistValue = std::variant<std::string, std::int64_t>;
using InfoKeys = std::map<std::string, PlistValue>;

// Every telemetry key of the installer bundle, valid, posting to `endpoint`;
// the exchange's time-out is kPatientTimeout, as no test here but its own is
// about it.
InfoKeys validTelemetryKeys(const std::string& endpoint);

// Lays out a bundle with these Info.plist keys under `directory` and makes it
// the process's main bundle.
void useMainBundle(const std::filesystem::path& directory, const InfoKeys& keys);

// Writes ~/.quillbox/quillbox.json, or removes it (and anything in its place).
void writeOptOutFile(const std::string& contents);
void removeOptOutFile();

// Runs `body` as a main-thread task and spins the event loop until it ends.
void runTask(std::function<QCoro::Task<void>(platform::CancellationToken)> body);

}  // namespace qb::test
