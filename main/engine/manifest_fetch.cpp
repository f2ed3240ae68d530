#include "engine/manifest_fetch.h"

#include <QUrl>
#include <QUrlQuery>

#include "engine/widgets_prevention.h"
#include "foundation/install_failure.h"
#include "foundation/installer_log.h"
#include "foundation/l10n.h"
#include "foundation/network_failure.h"
#include "platform/cancellation_error.h"
#include "platform/http_client_fetch.h"
#include "platform/http_client_url.h"
#include "platform/json_decoding_error.h"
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

// The address with a new cache-defeating item after any query it already has.
QUrl withRequestItem(const QUrl& url)
{
    QUrl requested(url);
    if (!requested.isValid()) throw badManifestUrl();
    QUrlQuery query(requested);
    query.addQueryItem("installerRequest", QString::fromStdString(platform::uuidString()));
    requested.setQuery(query);
    if (!requested.isValid()) throw badManifestUrl();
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
    const QUrl url(QString::fromStdString(entry.manifestURL), QUrl::StrictMode);
    if (!url.isValid()) throw badManifestUrl();
    if (url.scheme() != "https") throw InstallFailure::message(L10n::text("error.manifest_https"));

    InstallerLog::write("Loading installer manifest");

    platform::HttpRequest request;
    const std::string requested = withRequestItem(url).toString(QUrl::FullyEncoded).toStdString();
    request.url = requested;
    request.headers = {{"Cache-Control", "no-cache"}};
    request.idleTimeout = idleTimeout;

    // Each awaited task is made in a statement of its own: GCC 12 mishandles
    // temporaries with destructors inside a co_await expression.
    platform::HttpResponse response;
    try {
        auto exchange = platform::fetchHttp(std::move(request), token);
        response = co_await exchange;
    } catch (const platform::CancellationError&) {
        throw;
    } catch (const platform::UrlError& error) {
        if (error.code() == platform::UrlError::cancelled) throw;
        throw networkFailure(TelemetryStage::manifestDownload, error);
    } catch (const std::exception& error) {
        throw networkFailure(TelemetryStage::manifestDownload, error);
    }

    const auto status =
        response.head.statusCode > 0 ? std::optional<std::int64_t>(response.head.statusCode) : std::nullopt;
    if (response.head.statusCode != 200) throw refusedResponse(status);
    // Read with the client's own parser, which keeps a host's letter case, so
    // the comparison is exact and a moved address is never mistaken for the one sent.
    const auto sent = platform::splitHttpUrl(requested);
    const auto answered = platform::splitHttpUrl(response.head.url);
    if (!sent || !answered || answered->scheme != sent->scheme) throw refusedResponse(status);
    if (!answered->host || answered->host != sent->host) throw refusedResponse(status);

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
