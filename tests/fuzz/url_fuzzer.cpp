// URL parsing (manifest and image addresses, the telemetry endpoint): what
// parses is made of the text's own parts, and written back together it
// parses into the same parts.
#include "fuzz_support.h"
#include "platform/url_components.h"

namespace {

std::string joined(const platform::UrlComponents& url)
{
    std::string text;
    if (url.scheme) text += *url.scheme + ":";
    if (url.user || url.host || url.port || url.path.starts_with("//")) {
        text += "//";
        if (url.user) text += *url.user + (url.password ? ":" + *url.password : "") + "@";
        text += url.host.value_or("");
        if (url.port) text += ":" + *url.port;
    }
    text += url.path;
    if (url.query) text += "?" + *url.query;
    if (url.fragment) text += "#" + *url.fragment;
    return text;
}

bool same(const platform::UrlComponents& a, const platform::UrlComponents& b)
{
    return a.scheme == b.scheme && a.user == b.user && a.password == b.password && a.host == b.host &&
           a.port == b.port && a.path == b.path && a.query == b.query && a.fragment == b.fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = qb::fuzz::text(data, size);
    const auto url = platform::parseUrl(text);
    if (!url) return 0;
    qb::fuzz::check(joined(*url).size() <= text.size(), "no part is made up");
    const auto again = platform::parseUrl(joined(*url));
    qb::fuzz::check(again && same(*again, *url), "the parts joined parse into the same parts");
    return 0;
}
