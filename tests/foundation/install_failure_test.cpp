/*
 * Checks what each kind of InstallFailure exposes and how networkFailure and
 * networkResponseFailure sort errors into categories. A failure is built by a named factory, and
 * its getters return empty optionals for whatever that case does not carry. The two network
 * functions produce failures with a network context, so their tests compare the whole context:
 * category, status and the two counts. The user-visible text is checked separately, because the
 * category must not leak into it.
 */
#include "foundation/install_failure.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "foundation/network_failure.h"
#include "platform/url_error.h"

using platform::UrlError;
using Transfer = InstallFailure::TransferContext;
using Network = InstallFailure::NetworkContext;

namespace {

TEST(InstallFailure, GettersOfEachCase)
{
    // A plain message is the one case here without a telemetry stage.
    const auto message = InstallFailure::message("Plain");
    EXPECT_EQ(message.kind(), InstallFailure::Case::message);
    EXPECT_FALSE(message.telemetryStage().has_value());
    EXPECT_FALSE(message.isCancellation());
    EXPECT_FALSE(message.cancellationTransferContext().has_value());
    EXPECT_FALSE(message.networkContext().has_value());
    EXPECT_EQ(message.errorDescription(), "Plain");

    const auto telemetry = InstallFailure::telemetry(TelemetryStage::manifestParse, "Bad manifest");
    EXPECT_EQ(telemetry.telemetryStage(), TelemetryStage::manifestParse);
    EXPECT_FALSE(telemetry.isCancellation());
    EXPECT_FALSE(telemetry.cancellationTransferContext().has_value());
    EXPECT_FALSE(telemetry.networkContext().has_value());
    EXPECT_EQ(telemetry.errorDescription(), "Bad manifest");

    // The context repeats the last four arguments in order: category, status and both counts.
    const auto network =
        InstallFailure::network(TelemetryStage::payloadDownload, "Shown text", "http_5xx", 503, 10, 20);
    EXPECT_EQ(network.telemetryStage(), TelemetryStage::payloadDownload);
    EXPECT_FALSE(network.isCancellation());
    EXPECT_FALSE(network.cancellationTransferContext().has_value());  // counts, but not a cancellation
    EXPECT_EQ(network.networkContext(), (Network{"http_5xx", 503, 10, 20}));
    EXPECT_EQ(network.errorDescription(), "Shown text");  // never the category

    const auto cancelled =
        InstallFailure::cancelled(TelemetryStage::payloadDownload, std::nullopt, std::nullopt);
    EXPECT_EQ(cancelled.telemetryStage(), TelemetryStage::payloadDownload);
    EXPECT_TRUE(cancelled.isCancellation());
    // Even without counts a cancellation returns a context, one whose two members are empty. That
    // differs from the missing context of the other cases.
    EXPECT_EQ(cancelled.cancellationTransferContext(), (Transfer{std::nullopt, std::nullopt}));
    EXPECT_FALSE(cancelled.networkContext().has_value());
    // The first check ties the text to the platform's own cancellation error, the second pins the
    // actual word.
    EXPECT_EQ(cancelled.errorDescription(), UrlError(UrlError::cancelled).what());
    EXPECT_EQ(cancelled.errorDescription(), "cancelled");
    EXPECT_EQ(InstallFailure::cancelled(TelemetryStage::payloadDownload, 5, 9).cancellationTransferContext(),
              (Transfer{5, 9}));
}

TEST(InstallFailure, WhatIsTheUserVisibleText)
{
    try {
        // Catching by the base class shows that handlers knowing only std::exception still get the
        // text.
        throw InstallFailure::message("Visible");
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "Visible");
    }
}

TEST(NetworkFailure, CategoryOfEachUrlLoadingCode)
{
    // A cancelled code handed to networkFailure is categorized as "unknown"; it does not become a
    // cancellation, which would have no network context. Codes outside the table's named groups,
    // such as 12345, end up the same way.
    const std::pair<int, const char*> table[] = {
        {UrlError::notConnectedToInternet, "offline"},
        {UrlError::cannotFindHost, "dns"},
        {UrlError::dnsLookupFailed, "dns"},
        {UrlError::timedOut, "timeout"},
        {UrlError::secureConnectionFailed, "tls"},
        {UrlError::serverCertificateHasBadDate, "tls"},
        {UrlError::serverCertificateUntrusted, "tls"},
        {UrlError::serverCertificateHasUnknownRoot, "tls"},
        {UrlError::serverCertificateNotYetValid, "tls"},
        {UrlError::clientCertificateRejected, "tls"},
        {UrlError::clientCertificateRequired, "tls"},
        {UrlError::networkConnectionLost, "connection_reset"},
        {UrlError::cannotConnectToHost, "connection_failed"},
        {UrlError::cancelled, "unknown"},
        {UrlError::badServerResponse, "unknown"},
        {UrlError::httpTooManyRedirects, "unknown"},
        {12345, "unknown"},
    };
    // The platform's published values.
    EXPECT_EQ(UrlError::cancelled, -999);
    EXPECT_EQ(UrlError::dnsLookupFailed, -1006);
    EXPECT_EQ(UrlError::notConnectedToInternet, -1009);
    EXPECT_EQ(UrlError::serverCertificateNotYetValid, -1204);
    EXPECT_EQ(UrlError::clientCertificateRequired, -1206);
    for (const auto& [code, category] : table) {
        // The text differs per code, so the description check below proves it comes from the error
        // itself and not from the category.
        const UrlError error(code, "transport text " + std::to_string(code));
        // The counts 7 and empty must come back unchanged, and the status stays empty because a
        // transport error has no HTTP response.
        const auto failure = networkFailure(TelemetryStage::manifestDownload, error, 7, std::nullopt);
        EXPECT_EQ(failure.networkContext(), (Network{category, std::nullopt, 7, std::nullopt})) << code;
        EXPECT_EQ(failure.errorDescription(), "transport text " + std::to_string(code));
        EXPECT_EQ(failure.telemetryStage(), TelemetryStage::manifestDownload);
    }
}

TEST(NetworkFailure, AnErrorOfAnotherKindIsUnknownWithItsOwnText)
{
    // The standard library composes what() from this text and the error code, so the expectation
    // uses error.what() instead of a fixed string.
    const std::filesystem::filesystem_error error("cannot open",
                                                  std::make_error_code(std::errc::permission_denied));
    // With the counts left out of the call, both are expected to be empty.
    const auto failure = networkFailure(TelemetryStage::payloadDownload, error);
    EXPECT_EQ(failure.networkContext(), (Network{"unknown", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(failure.errorDescription(), error.what());
}

TEST(NetworkResponseFailure, CategoryOfEachStatus)
{
    // The pairs 399/400, 499/500 and 599/600 mark the edges of the two HTTP ranges. Everything
    // else is an invalid response, including 200, a negative number and no status at all.
    const std::pair<std::optional<std::int64_t>, const char*> table[] = {
        {399, "invalid_response"}, {400, "http_4xx"},         {404, "http_4xx"},
        {499, "http_4xx"},         {500, "http_5xx"},         {503, "http_5xx"},
        {599, "http_5xx"},         {600, "invalid_response"}, {200, "invalid_response"},
        {302, "invalid_response"}, {-1, "invalid_response"},  {std::nullopt, "invalid_response"},
    };
    for (const auto& [status, category] : table) {
        const auto failure =
            networkResponseFailure(TelemetryStage::payloadDownload, status, "Bad response", 3, 4);
        // The context must keep the status exactly as given, even -1 or none. The 0 from value_or
        // appears only in the failure message.
        EXPECT_EQ(failure.networkContext(), (Network{category, status, 3, 4})) << status.value_or(0);
        EXPECT_EQ(failure.errorDescription(), "Bad response");
    }
}

}  // namespace
