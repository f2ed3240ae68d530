#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "foundation/telemetry_stage.h"

// The one failure type of the installer's own checks. Four cases:
// - message(text): a user-visible text, no stage;
// - telemetry(stage, text): a text with the stage it happened at;
// - network(stage, message, category, httpStatus, downloadedBytes, payloadSizeBytes),
//   built by networkFailure / networkResponseFailure;
// - cancelled(stage, downloadedBytes, payloadSizeBytes): a cancelled transfer.
// what() is errorDescription(), the text the user sees. An immutable value.
class InstallFailure : public std::exception {
public:
    enum class Case { message, telemetry, network, cancelled };

    struct TransferContext {
        std::optional<std::int64_t> downloadedBytes;
        std::optional<std::int64_t> payloadSizeBytes;
        friend bool operator==(const TransferContext&, const TransferContext&) = default;
    };

    struct NetworkContext {
        std::string category;
        std::optional<std::int64_t> httpStatus;
        std::optional<std::int64_t> downloadedBytes;
        std::optional<std::int64_t> payloadSizeBytes;
        friend bool operator==(const NetworkContext&, const NetworkContext&) = default;
    };

    static InstallFailure message(std::string text);
    static InstallFailure telemetry(TelemetryStage stage, std::string text);
    static InstallFailure network(TelemetryStage stage, std::string message, std::string category,
                                  std::optional<std::int64_t> httpStatus,
                                  std::optional<std::int64_t> downloadedBytes,
                                  std::optional<std::int64_t> payloadSizeBytes);
    static InstallFailure cancelled(TelemetryStage stage, std::optional<std::int64_t> downloadedBytes,
                                    std::optional<std::int64_t> payloadSizeBytes);

    Case kind() const { return kind_; }

    // The stage of telemetry, network and cancelled; none for message.
    std::optional<TelemetryStage> telemetryStage() const { return stage_; }
    // True for cancelled only.
    bool isCancellation() const { return kind_ == Case::cancelled; }
    // For cancelled: the counts (each possibly absent); none for other cases.
    std::optional<TransferContext> cancellationTransferContext() const;
    // For network: category, status and counts; none for other cases.
    std::optional<NetworkContext> networkContext() const;
    // The user-visible text: the text or message of the case; for cancelled
    // the platform's text of a cancelled request.
    const std::string& errorDescription() const { return description_; }

    const char* what() const noexcept override { return description_.c_str(); }

private:
    InstallFailure(Case kind, std::optional<TelemetryStage> stage, std::string description);

    Case kind_;
    std::optional<TelemetryStage> stage_;
    std::string description_;
    std::string category_;
    std::optional<std::int64_t> httpStatus_;
    std::optional<std::int64_t> downloadedBytes_;
    std::optional<std::int64_t> payloadSizeBytes_;
};
