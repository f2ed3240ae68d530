/*
 * Splits a URL with libcurl's own parser and returns its scheme and, if there is one, its host.
 */
#include "platform/http_client_url.h"

#include <curl/curl.h>

#include <memory>

namespace platform {
namespace {

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

std::optional<std::string> part(CURLU* url, CURLUPart which)
{
    char* text = nullptr;
    // On success libcurl allocates the text for the caller, so it is copied and then released with
    // curl_free().
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return value;
}

}  // namespace

std::optional<HttpUrlParts> splitHttpUrl(const std::string& url)
{
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    // The flag lets schemes this libcurl cannot transfer parse too, leaving the caller to judge
    // them.
    if (!parsed ||
        curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return std::nullopt;
    auto scheme = part(parsed.get(), CURLUPART_SCHEME);
    if (!scheme) return std::nullopt;
    auto host = part(parsed.get(), CURLUPART_HOST);
    if (host && host->empty()) host.reset();
    return HttpUrlParts{std::move(*scheme), std::move(host)};
}

}  // namespace platform
