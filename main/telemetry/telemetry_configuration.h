#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// Where one install attempt reports to and as whom, read afresh for every
// attempt from the user's opt-out file and the installer bundle's Info.plist.
struct TelemetryConfiguration {
    std::string endpoint;  // https, without user, password, query or fragment
    std::string appId;
    std::string downloaderVersion;
    std::map<std::string, std::int64_t> defaultChannel;  // exactly "tid1", "tid2", "tod1", "tod2"
    // Bounds each event's whole exchange, connecting included.
    std::chrono::milliseconds transportTimeout = kDefaultTransportTimeout;

    static constexpr std::chrono::milliseconds kDefaultTransportTimeout{2000};
    // The longest time-out the bundle may set: whole-program tests whose
    // server is slow, or held on purpose, give the exchange minutes.
    static constexpr std::chrono::milliseconds kMaximumTransportTimeout = std::chrono::hours(1);

    // The configuration, or none (with one log line saying why) when the user
    // opted out or the bundle's telemetry keys are missing or invalid. The
    // time-out is the program's own unless QBTelemetryTimeout gives one, in
    // whole milliseconds up to an hour.
    static std::optional<TelemetryConfiguration> load();
    // False only when ~/.quillbox/quillbox.json says analytics.enabled = false.
    static bool userAllowsAnalytics();
    // The four tracking ids from the Info.plist keys prefix + "Tid1", "Tid2",
    // "Tod1", "Tod2"; none when any of them is missing or not a decimal integer.
    static std::optional<std::map<std::string, std::int64_t>> channelValues(std::string_view prefix);
};
