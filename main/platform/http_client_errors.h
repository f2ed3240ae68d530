#pragma once

#include <string>

#include "platform/url_error.h"

namespace platform {

// What libcurl reported about a failed transfer.
struct CurlFailure {
    int curlCode = 0;          // CURLcode
    long osErrno = 0;          // CURLINFO_OS_ERRNO
    long tlsVerifyResult = 0;  // CURLINFO_SSL_VERIFYRESULT (an X509_V_ERR_* value)
    // CURLINFO_EFFECTIVE_URL: the address being loaded, or the redirect
    // target libcurl refused to load.
    std::string effectiveUrl;
};

// Maps a libcurl failure onto the URL-loading code that names the same
// condition, with a plain English description.
UrlError urlErrorForCurlFailure(const CurlFailure& failure);

}  // namespace platform
