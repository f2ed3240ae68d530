/*
 * Builds the four kinds of failure through named factories over one private constructor, and hands
 * back extra context only for the kind it belongs to. The constructor sets kind, stage and text;
 * network and cancelled then fill in the other fields on the local object before returning it.
 */
#include "foundation/install_failure.h"

#include "foundation/widgets_prevention.h"
#include "platform/url_error.h"

InstallFailure::InstallFailure(Case kind, std::optional<TelemetryStage> stage, std::string description)
    : kind_(kind), stage_(stage), description_(std::move(description))
{
}

InstallFailure InstallFailure::message(std::string text)
{
    return InstallFailure(Case::message, std::nullopt, std::move(text));
}

InstallFailure InstallFailure::telemetry(TelemetryStage stage, std::string text)
{
    return InstallFailure(Case::telemetry, stage, std::move(text));
}

InstallFailure InstallFailure::network(TelemetryStage stage, std::string message, std::string category,
                                       std::optional<std::int64_t> httpStatus,
                                       std::optional<std::int64_t> downloadedBytes,
                                       std::optional<std::int64_t> payloadSizeBytes)
{
    InstallFailure failure(Case::network, stage, std::move(message));
    failure.category_ = std::move(category);
    failure.httpStatus_ = httpStatus;
    failure.downloadedBytes_ = downloadedBytes;
    failure.payloadSizeBytes_ = payloadSizeBytes;
    return failure;
}

InstallFailure InstallFailure::cancelled(TelemetryStage stage, std::optional<std::int64_t> downloadedBytes,
                                         std::optional<std::int64_t> payloadSizeBytes)
{
    // A cancelled transfer takes no text from its caller: the platform's wording for the cancelled
    // code becomes the description.
    InstallFailure failure(Case::cancelled, stage,
                           platform::UrlError::description(platform::UrlError::cancelled));
    failure.downloadedBytes_ = downloadedBytes;
    failure.payloadSizeBytes_ = payloadSizeBytes;
    return failure;
}

std::optional<InstallFailure::TransferContext> InstallFailure::cancellationTransferContext() const
{
    // The kind decides, not the counts: a cancelled transfer with both counts unknown still gives
    // a context holding two empty optionals, which differs from nullopt.
    if (kind_ != Case::cancelled) return std::nullopt;
    return TransferContext{downloadedBytes_, payloadSizeBytes_};
}

std::optional<InstallFailure::NetworkContext> InstallFailure::networkContext() const
{
    // Cancelled failures carry byte counts too, so a count being present does not mark a network
    // failure.
    if (kind_ != Case::network) return std::nullopt;
    return NetworkContext{category_, httpStatus_, downloadedBytes_, payloadSizeBytes_};
}
