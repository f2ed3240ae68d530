#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The thirteen stages of the install pipeline, each with its snake_case name
// (`rawValue`, which is how stages compare and hash) and its telemetry exit code.
//   TelemetryStage stage = TelemetryStage::manifestDownload;
//   stage.rawValue() == "manifest_download"; stage.exitCode() == 10
class TelemetryStage {
public:
    enum Value : std::uint8_t {
        manifestDownload,
        manifestParse,
        diskCheck,
        payloadDownload,
        payloadRead,
        payloadVerifyHash,
        payloadVerifySignature,
        installStateCheck,
        payloadLock,
        installerLaunch,
        installerExecution,
        userCancelled,
        completed,
    };

    constexpr TelemetryStage(Value value) : value_(value) {}

    // The stage whose name is exactly `rawValue` (case-sensitive), or none.
    static std::optional<TelemetryStage> fromRawValue(std::string_view rawValue);
    static const std::array<TelemetryStage, 13>& allCases();

    constexpr Value value() const { return value_; }
    std::string rawValue() const;
    std::int64_t exitCode() const;

    friend constexpr bool operator==(TelemetryStage, TelemetryStage) = default;

private:
    Value value_;
};

template <>
struct std::hash<TelemetryStage> {
    std::size_t operator()(TelemetryStage stage) const noexcept
    {
        return std::hash<std::string>()(stage.rawValue());
    }
};
