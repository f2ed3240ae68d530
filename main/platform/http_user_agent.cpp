/*
 * Builds the User-Agent from bundle information, libcurl's version and uname(). Each value passes
 * through percentEncoded() before the separators are added, so the only raw spaces, slashes and
 * parentheses are those written here. A missing version or a failed uname() shortens the result
 * instead of failing.
 */
#include "platform/http_user_agent.h"

#include <curl/curl.h>
#include <errno.h>
#include <sys/utsname.h>

#include <optional>
#include <string_view>

namespace platform {
namespace {

// The token characters of HTTP less "%", which introduces an encoded byte.
bool isPlainByte(unsigned char c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string percentEncoded(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        // char may be signed; without the cast a byte such as 0xC3 could be negative and index
        // outside kHex.
        const auto byte = static_cast<unsigned char>(c);
        if (isPlainByte(byte)) {
            encoded += c;
        } else {
            encoded += '%';
            // High half first: a space, 0x20, gives digits 2 and 0, so "%20".
            encoded += kHex[byte >> 4];
            encoded += kHex[byte & 0xF];
        }
    }
    return encoded;
}

std::optional<std::string> nonEmptyInfoString(const Bundle& bundle, std::string_view key)
{
    auto value = bundle.infoString(key);
    // An empty entry counts as missing, so the caller moves on to its next key.
    if (value && value->empty()) return std::nullopt;
    return value;
}

}  // namespace

std::string httpUserAgent(const Bundle& bundle)
{
    auto name = nonEmptyInfoString(bundle, "CFBundleName");
    if (!name) name = nonEmptyInfoString(bundle, "CFBundleExecutable");
    auto version = nonEmptyInfoString(bundle, "CFBundleShortVersionString");
    if (!version) version = nonEmptyInfoString(bundle, "CFBundleVersion");

    std::string agent = percentEncoded(name ? *name : std::string(program_invocation_short_name));
    if (version) agent += "/" + percentEncoded(*version);

    agent += " libcurl";
    const curl_version_info_data* library = curl_version_info(CURLVERSION_NOW);
    if (library && library->version) agent += "/" + percentEncoded(library->version);

    utsname system{};
    if (::uname(&system) == 0)
        agent += " (" + percentEncoded(system.sysname) + "; " + percentEncoded(system.machine) + ")";
    return agent;
}

std::string httpUserAgent() { return httpUserAgent(Bundle::main()); }

}  // namespace platform
