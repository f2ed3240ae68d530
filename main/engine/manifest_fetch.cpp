#include "engine/manifest_fetch.h"

#include "engine/widgets_prevention.h"
#include "foundation/install_failure.h"
#include "foundation/installer_log.h"
#include "foundation/l10n.h"
#include "foundation/network_failure.h"
#include "platform/cancellation_error.h"
#include "platform/http_client_fetch.h"
#include "platform/json_decoding_error.h"
#include "platform/refused_redirect_error.h"
#include "platform/response_too_large_error.h"
#include "platform/url_components.h"
#include "platform/url_error.h"
#include "platform/uuid.h"
#include "platform/worker.h"

namespace InstallerEngine {
namespace {

InstallFailure badManifestUrl() { return InstallFailure::message(L10n::text("error.manifest_url")); }

InstallFailure refusedResponse(std::optional<std::int64_t> status)
{
    return networkResponseFailure(TelemetryStage::manifestDownload, status,
                                  L10n::text("error.version_response"));
}

std::optional<std::int64_t> statusOf(const platform::HttpResponseHead& head)
{
    return head.statusCode > 0 ? std::optional<std::int64_t>(head.statusCode) : std::nullopt;
}

// Refuses a response that is not a 200 from the manifest's own scheme and host.
void checkResponse(const platform::HttpResponseHead& head, const platform::UrlComponents& url)
{
    if (head.statusCode != 200) throw refusedResponse(statusOf(head));
    // Exact texts: a final address in other letters is another address.
    const auto answered = platform::parseUrl(head.url);
    if (!answered || !answered->scheme || answered->scheme != url.scheme)
        throw refusedResponse(statusOf(head));
    if (answered->host != url.host) throw refusedResponse(statusOf(head));
}

// The address with a new cache-defeating item after any query it already has;
// every other character stays as written.
std::string withRequestItem(const std::string& address, const platform::UrlComponents& parts)
{
    const std::string item = "installerRequest=" + platform::uuidString();
    const std::size_t queryEnd =
        parts.fragment ? address.size() - parts.fragment->size() - 1 : address.size();
    std::string separator = "?";
    if (parts.query) separator = parts.query->empty() ? "" : "&";
    std::string requested = address;
    requested.insert(queryEnd, separator + item);
    return requested;
}

}  // namespace

QCoro::Task<Manifest> manifest(Entry entry, platform::CancellationToken token)
{
    return manifest(std::move(entry), kManifestIdleTimeout, std::move(token));
}

QCoro::Task<Manifest> manifest(Entry entry, std::chrono::milliseconds idleTimeout,
                               platform::CancellationToken token)
{
    const auto url = platform::parseUrl(entry.manifestURL);
    if (!url) throw badManifestUrl();
    if (url->scheme != "https") throw InstallFailure::message(L10n::text("error.manifest_https"));

    InstallerLog::write("Loading installer manifest");

    platform::HttpRequest request;
    request.url = withRequestItem(entry.manifestURL, *url);
    request.headers = {{"Cache-Control", "no-cache"}};
    request.idleTimeout = idleTimeout;
    request.acceptCompressedBody = true;
    request.maxBodyBytes = kManifestMaxBodyBytes;

    // Each awaited task is made in a statement of its own: GCC 12 mishandles
    // temporaries with destructors inside a co_await expression.
    platform::HttpResponse response;
    try {
        auto exchange = platform::fetchHttp(std::move(request), token);
        response = co_await exchange;
    } catch (const platform::CancellationError&) {
        throw;
    } catch (const platform::RefusedRedirectError& refused) {
        // Not followed; judged as a final address on another scheme would be.
        throw refusedResponse(refused.statusCode());
    } catch (const platform::ResponseTooLargeError& tooLarge) {
        // Judged as any response first; one that passes is still unusable.
        checkResponse(tooLarge.head(), *url);
        throw refusedResponse(statusOf(tooLarge.head()));
    } catch (const platform::UrlError& error) {
        if (error.code() == platform::UrlError::cancelled) throw;
        // A status line the client could not read: a response without a status.
        if (error.code() == platform::UrlError::cannotParseResponse) throw refusedResponse(std::nullopt);
        throw networkFailure(TelemetryStage::manifestDownload, error);
    } catch (const std::exception& error) {
        throw networkFailure(TelemetryStage::manifestDownload, error);
    }

    checkResponse(response.head, *url);

    Manifest decoded;
    try {
        auto decode = [body = std::move(response.body)] { return Manifest::fromJson(body); };
        auto decoding = platform::runOnWorker(decode, platform::Priority::userInitiated);
        decoded = co_await decoding;
    } catch (const platform::JsonDecodingError& error) {
        throw InstallFailure::telemetry(TelemetryStage::manifestParse, error.what());
    }

    if (decoded.schemaVersion != 2 || decoded.region != entry.region || decoded.kind != entry.kind)
        throw InstallFailure::telemetry(TelemetryStage::manifestParse, L10n::text("error.manifest_identity"));

    InstallerLog::write("Manifest identity verified");
    co_return decoded;
}

}  // namespace InstallerEngine
