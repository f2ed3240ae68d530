#pragma once

#include <optional>
#include <string>

namespace platform {

struct HttpUrlParts {
    std::string scheme;               // lower-cased by the parser
    std::optional<std::string> host;  // exactly as written, letter case kept
};

// The parts of an absolute URL as the HTTP client reads it, so that an address
// sent and the final address reported compare like with like. None when the
// text is not an absolute URL.
std::optional<HttpUrlParts> splitHttpUrl(const std::string& url);

}  // namespace platform
