#pragma once

#include <cstdint>
#include <string>

#include "platform/http_client.h"
#include "platform/url_error.h"

namespace platform {

// The response's body, decoded, grew past the bound the request set, and the
// exchange stopped reading it. A loading error (dataLengthExceedsMaximum) to
// callers that only know those; callers that judge the final response read
// its head from it.
class ResponseTooLargeError : public UrlError {
public:
    ResponseTooLargeError(HttpResponseHead head, std::int64_t maxBodyBytes)
        : UrlError(UrlError::dataLengthExceedsMaximum,
                   "The server's response is larger than " + std::to_string(maxBodyBytes) + " bytes."),
          head_(std::move(head))
    {
    }

    const HttpResponseHead& head() const noexcept { return head_; }

private:
    HttpResponseHead head_;
};

}  // namespace platform
