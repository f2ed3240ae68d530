/*
 * Turns transport errors and refused responses into network failures with a short category word.
 * networkFailure finds the category from the error's type and code through networkCategory,
 * networkResponseFailure from the HTTP status alone. Stage and byte counts are passed on
 * unchanged.
 */
#include "foundation/network_failure.h"

#include "foundation/widgets_prevention.h"
#include "platform/url_error.h"

std::string networkCategory(int urlErrorCode)
{
    using platform::UrlError;
    // Related codes fall through to one word: two lookup codes give "dns", and seven handshake and
    // certificate codes give "tls". A code without a case ends as "unknown".
    switch (urlErrorCode) {
        case UrlError::notConnectedToInternet:
            return "offline";
        case UrlError::cannotFindHost:
        case UrlError::dnsLookupFailed:
            return "dns";
        case UrlError::timedOut:
            return "timeout";
        case UrlError::secureConnectionFailed:
        case UrlError::serverCertificateHasBadDate:
        case UrlError::serverCertificateUntrusted:
        case UrlError::serverCertificateHasUnknownRoot:
        case UrlError::serverCertificateNotYetValid:
        case UrlError::clientCertificateRejected:
        case UrlError::clientCertificateRequired:
            return "tls";
        case UrlError::networkConnectionLost:
            return "connection_reset";
        case UrlError::cannotConnectToHost:
            return "connection_failed";
        default:
            return "unknown";
    }
}

InstallFailure networkFailure(TelemetryStage stage, const std::exception& error,
                              std::optional<std::int64_t> downloadedBytes,
                              std::optional<std::int64_t> payloadSizeBytes)
{
    // The pointer form of dynamic_cast yields null for another type instead of throwing, and that
    // null selects "unknown" below.
    const auto* urlError = dynamic_cast<const platform::UrlError*>(&error);
    return InstallFailure::network(stage, error.what(),
                                   urlError ? networkCategory(urlError->code()) : "unknown", std::nullopt,
                                   downloadedBytes, payloadSizeBytes);
}

InstallFailure networkResponseFailure(TelemetryStage stage, std::optional<std::int64_t> statusCode,
                                      std::string message, std::optional<std::int64_t> downloadedBytes,
                                      std::optional<std::int64_t> payloadSizeBytes)
{
    // Stays in force unless a range below matches: 404 becomes "http_4xx" and 503 "http_5xx",
    // while 302, 600 or an absent status keeps this word.
    std::string category = "invalid_response";
    if (statusCode && *statusCode >= 400 && *statusCode <= 499)
        category = "http_4xx";
    else if (statusCode && *statusCode >= 500 && *statusCode <= 599)
        category = "http_5xx";
    return InstallFailure::network(stage, std::move(message), std::move(category), statusCode,
                                   downloadedBytes, payloadSizeBytes);
}
