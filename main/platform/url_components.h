#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The parts of a URL exactly as written: no case folding, no decoding, no
// normalisation of any kind, so that schemes and hosts compare as the text
// says. A part that is absent is none; one that is present but empty
// ("https://@host/", "…/path?") is an empty text. An empty host counts as none.
struct UrlComponents {
    std::optional<std::string> scheme;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> host;  // an IP literal keeps its brackets
    std::optional<std::string> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// Splits a URL reference by the generic syntax of RFC 3986. None when the text
// is not one: a character a URL cannot hold (space, control, non-ASCII, "[" or
// "]" outside an IP literal, a second "#"), a "%" without two hex digits, or a
// malformed scheme, user part, host or port.
std::optional<UrlComponents> parseUrl(std::string_view text);

}  // namespace platform
