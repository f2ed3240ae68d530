#pragma once

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "foundation/telemetry_stage.h"
#include "telemetry/telemetry_configuration.h"
#include "telemetry/telemetry_result.h"

// A property value of a telemetry event: a JSON integer or string.
using TelemetryValue = std::variant<std::int64_t, std::string>;
// Event properties in the order they are written.
using TelemetryProperties = std::vector<std::pair<std::string, TelemetryValue>>;

// The telemetry record of one install attempt: its identity, what the attempt
// learns as it advances, and the start and result events it reports. Lives on
// the main thread; a report keeps the record alive until its event is sent.
class TelemetryAttempt : public std::enable_shared_from_this<TelemetryAttempt> {
public:
    using Clock = std::chrono::system_clock;
    using Channel = std::map<std::string, std::string>;

    // The record of a new attempt, or none when telemetry is off (the
    // configuration has logged why). `channel` holds the attempt's own
    // tracking ids ("tid1", "tid2", "tod1", "tod2") when it has any.
    static std::shared_ptr<TelemetryAttempt> create(std::string_view region, std::string_view kind,
                                                    const std::optional<Channel>& channel);

    TelemetryAttempt(const TelemetryAttempt&) = delete;
    TelemetryAttempt& operator=(const TelemetryAttempt&) = delete;

    void setStage(TelemetryStage stage) { stage_ = stage; }
    void setTargetVersion(std::string version) { targetVersion_ = std::move(version); }
    void setInstallationContext(std::string installationType, std::optional<std::string> installedVersion,
                                std::string installLocationType);
    void setPayloadSource(std::string source) { payloadSource_ = std::move(source); }
    void setNetworkFailure(std::string category, std::optional<std::int64_t> httpStatus,
                           std::optional<std::int64_t> downloadedBytes,
                           std::optional<std::int64_t> payloadSizeBytes);
    void setTransferContext(std::optional<std::int64_t> downloadedBytes,
                            std::optional<std::int64_t> payloadSizeBytes);

    void beginDownload() { downloadStartedAt_ = Clock::now(); }
    void endDownload() { endTimer(downloadStartedAt_, downloadDurationMilliseconds_); }
    void beginInstall() { installStartedAt_ = Clock::now(); }
    void endInstall() { endTimer(installStartedAt_, installDurationMilliseconds_); }

    // Each returns once the transport is done with the event (within the
    // configuration's time-out, 2 s unless the bundle says otherwise), also when the awaiting task is
    // cancelled meanwhile. The start is sent at most once, and only the first of the three result reports is.
    QCoro::Task<void> reportStart();
    QCoro::Task<void> reportSuccess();
    QCoro::Task<void> reportFailure();
    QCoro::Task<void> reportCancellation();

    const TelemetryConfiguration& configuration() const { return configuration_; }
    const std::string& sessionId() const { return sessionId_; }
    Clock::time_point startedAt() const { return startedAt_; }
    const TelemetryProperties& commonProperties() const { return commonProperties_; }
    TelemetryStage stage() const { return stage_; }
    bool startReported() const { return startReported_; }
    bool resultReported() const { return resultReported_; }
    const std::optional<std::string>& targetVersion() const { return targetVersion_; }
    std::optional<std::int64_t> downloadDurationMilliseconds() const { return downloadDurationMilliseconds_; }
    std::optional<std::int64_t> installDurationMilliseconds() const { return installDurationMilliseconds_; }
    const std::string& installationType() const { return installationType_; }
    const std::optional<std::string>& installedVersion() const { return installedVersion_; }
    const std::string& payloadSource() const { return payloadSource_; }
    const std::string& installLocationType() const { return installLocationType_; }
    const std::optional<std::string>& networkErrorCategory() const { return networkErrorCategory_; }
    std::optional<std::int64_t> httpStatus() const { return httpStatus_; }
    std::optional<std::int64_t> downloadedBytes() const { return downloadedBytes_; }
    std::optional<std::int64_t> payloadSizeBytes() const { return payloadSizeBytes_; }

    static constexpr std::string_view runtimeArchitecture = "x64";
    // Whole milliseconds from `start` to `now`, never negative.
    static std::int64_t duration(Clock::time_point start, Clock::time_point now = Clock::now());
    // "fresh", "unknown", "reinstall", "upgrade" or "downgrade".
    static std::string versionRelation(const std::optional<std::string>& installedVersion,
                                       const std::optional<std::string>& targetVersion,
                                       std::string_view installationType);
    // The dot-separated numbers of a version, or none when a piece is not one.
    static std::optional<std::vector<std::int64_t>> numericVersion(std::string_view version);

private:
    TelemetryAttempt(std::string sessionId, Clock::time_point startedAt, TelemetryConfiguration configuration,
                     std::string_view region, std::string_view kind, const std::optional<Channel>& channel);

    static void endTimer(std::optional<Clock::time_point>& startedAt, std::optional<std::int64_t>& duration);

    QCoro::Task<void> reportResult(TelemetryResult result, TelemetryStage stage,
                                   std::optional<std::string> cancelReason);
    QCoro::Task<void> report(std::string eventName, TelemetryProperties properties);

    const TelemetryConfiguration configuration_;
    const std::string sessionId_;
    const Clock::time_point startedAt_;
    const TelemetryProperties commonProperties_;
    TelemetryStage stage_ = TelemetryStage::manifestDownload;
    bool startReported_ = false;
    bool resultReported_ = false;
    std::optional<std::string> targetVersion_;
    std::optional<Clock::time_point> downloadStartedAt_;
    std::optional<std::int64_t> downloadDurationMilliseconds_;
    std::optional<Clock::time_point> installStartedAt_;
    std::optional<std::int64_t> installDurationMilliseconds_;
    std::string installationType_ = "unknown";
    std::optional<std::string> installedVersion_;
    std::string payloadSource_ = "unknown";
    std::string installLocationType_ = "unknown";
    std::optional<std::string> networkErrorCategory_;
    std::optional<std::int64_t> httpStatus_;
    std::optional<std::int64_t> downloadedBytes_;
    std::optional<std::int64_t> payloadSizeBytes_;
};
