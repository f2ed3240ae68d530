#pragma once

#include <string>

#include "platform/url_error.h"

namespace platform {

// The HTTP client refused to follow a redirect because its target does not use
// https. A loading error (unsupportedURL) to callers that only know those;
// callers that judge the final response read the redirect response from it.
class RefusedRedirectError : public UrlError {
public:
    RefusedRedirectError(long statusCode, std::string location)
        : UrlError(UrlError::unsupportedURL,
                   "The address, or an address the server redirected to, does not use https."),
          statusCode_(statusCode),
          location_(std::move(location))
    {
    }

    // The redirect response's status (3xx) and the address it pointed to.
    long statusCode() const noexcept { return statusCode_; }
    const std::string& location() const noexcept { return location_; }

private:
    long statusCode_;
    std::string location_;
};

}  // namespace platform
