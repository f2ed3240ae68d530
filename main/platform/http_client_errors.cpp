#include "platform/http_client_errors.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>
#include <strings.h>

#include <cerrno>
#include <string_view>

namespace platform {
namespace {

int codeForRejectedCertificate(long verifyResult)
{
    switch (verifyResult) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return UrlError::serverCertificateHasBadDate;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return UrlError::serverCertificateNotYetValid;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
            return UrlError::serverCertificateHasUnknownRoot;
        default:
            // Includes a chain that verified but names another host: libcurl
            // checks the host name itself after OpenSSL accepted the chain.
            return UrlError::serverCertificateUntrusted;
    }
}

bool usesHttps(std::string_view url)
{
    constexpr std::string_view kPrefix = "https://";
    return url.size() >= kPrefix.size() && strncasecmp(url.data(), kPrefix.data(), kPrefix.size()) == 0;
}

int codeForCurl(const CurlFailure& failure)
{
    switch (failure.curlCode) {
        case CURLE_ABORTED_BY_CALLBACK:
            return UrlError::cancelled;
        case CURLE_URL_MALFORMAT:
            return UrlError::badURL;
        case CURLE_UNSUPPORTED_PROTOCOL:
            // libcurl refuses both an address that is not https and a status
            // line it cannot read ("HTTP/1.1 2000", "HTTP/9.9 200", "ICY 200")
            // with this code. The address tells them apart: libcurl moves to a
            // redirect's target before it refuses its scheme, while a status
            // line it refused came from an https address. Not the response
            // code: after a redirect it followed, that is still the
            // redirect's. Nor its error text, which is no interface and
            // changes between versions.
            return usesHttps(failure.effectiveUrl) ? UrlError::cannotParseResponse : UrlError::unsupportedURL;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return UrlError::cannotFindHost;
        case CURLE_COULDNT_CONNECT:
            if (failure.osErrno == ENETUNREACH || failure.osErrno == ENETDOWN)
                return UrlError::notConnectedToInternet;
            return UrlError::cannotConnectToHost;
        case CURLE_PROXY:
            return UrlError::cannotConnectToHost;
        case CURLE_OPERATION_TIMEDOUT:
            return UrlError::timedOut;
        case CURLE_PARTIAL_FILE:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3:
            return UrlError::networkConnectionLost;
        case CURLE_WEIRD_SERVER_REPLY:
            return UrlError::badServerResponse;
        case CURLE_TOO_MANY_REDIRECTS:
            return UrlError::httpTooManyRedirects;
        case CURLE_BAD_CONTENT_ENCODING:
            return UrlError::cannotDecodeContentData;
        case CURLE_FILESIZE_EXCEEDED:
            return UrlError::dataLengthExceedsMaximum;
        case CURLE_WRITE_ERROR:
            return UrlError::cannotWriteToFile;
        case CURLE_PEER_FAILED_VERIFICATION:
            return codeForRejectedCertificate(failure.tlsVerifyResult);
        case CURLE_SSL_CLIENTCERT:
            return UrlError::clientCertificateRequired;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_USE_SSL_FAILED:
            return UrlError::secureConnectionFailed;
        default:
            return UrlError::unknown;
    }
}

}  // namespace

UrlError urlErrorForCurlFailure(const CurlFailure& failure)
{
    const int code = codeForCurl(failure);
    if (code == UrlError::unsupportedURL)
        return UrlError(code, "The address, or an address the server redirected to, does not use https.");
    return UrlError(code);
}

}  // namespace platform
