// The HTTP client on whatever bytes a server answers with: the input is the
// raw response a loopback TLS server sends to each request. An exchange ends
// with a response or a URL-loading error, never anything else, and what it
// reports is sound.
#include "fuzz_support.h"
#include "loopback_tls_server.h"
#include "platform/http_client.h"
#include "platform/url_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static qb::fuzz::LoopbackTlsServer server(qb::fuzz::scratch());
    server.setResponse(qb::fuzz::text(data, size));
    platform::HttpRequest request{.url = server.url("/manifest.json")};
    request.idleTimeout = std::chrono::seconds(2);
    request.totalTimeout = std::chrono::seconds(5);
    try {
        const auto response = platform::performHttpRequest(request);
        // libcurl reads a malformed status line loosely ("HTTP/2 42" gives 42,
        // "HTTP/200 OK" none, 0); every caller refuses anything but 200.
        const long status = response.head.statusCode;
        qb::fuzz::check(status >= 0 && status <= 999, "a status of at most three digits");
        qb::fuzz::check(!response.head.contentLength || *response.head.contentLength >= 0,
                        "no negative length");
        qb::fuzz::check(response.head.url.starts_with("https://"), "the final address is https");
    } catch (const platform::UrlError& error) {
        qb::fuzz::checkUtf8(error.what());
    }
    return 0;
}
