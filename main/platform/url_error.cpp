/*
 * Builds the exception that carries a numeric URL-loading code together with a readable text.
 * Given only a code, the constructor looks the text up in description() and passes both to the
 * other constructor, which hands the text to std::runtime_error for what() and keeps the number
 * for code(). The lookup is a fixed table that needs no object, so it also serves code that has a
 * number but no exception.
 */
#include "platform/url_error.h"

namespace platform {

// Calling description() before the base class exists is sound only because it is static and
// touches no member.
UrlError::UrlError(int code) : UrlError(code, description(code)) {}

// The code is stored as given, without a check that it is in the enum. Inside this constructor the
// parameter hides the static function of the same name.
UrlError::UrlError(int code, const std::string& description) : std::runtime_error(description), code_(code) {}

std::string UrlError::description(int code)
{
    // The switch is over a plain int, so compilers do not warn about an enumerator without a case;
    // a code added to the enum needs its line here too, or it gets the default text.
    switch (code) {
        case cancelled:
            return "cancelled";
        case badURL:
            return "The URL is not valid.";
        case timedOut:
            return "The request timed out.";
        case unsupportedURL:
            return "The URL is not supported.";
        case cannotFindHost:
            return "A server with the specified hostname could not be found.";
        case cannotConnectToHost:
            return "Could not connect to the server.";
        case networkConnectionLost:
            return "The network connection was lost.";
        case dnsLookupFailed:
            return "The server's name could not be resolved.";
        case httpTooManyRedirects:
            return "There were too many redirects.";
        case resourceUnavailable:
            return "The requested resource is unavailable.";
        case notConnectedToInternet:
            return "The Internet connection appears to be offline.";
        case redirectToNonExistentLocation:
            return "The server redirected to a location that does not exist.";
        case badServerResponse:
            return "The server returned a bad response.";
        case userCancelledAuthentication:
            return "The authentication was cancelled.";
        case userAuthenticationRequired:
            return "The server requires authentication.";
        case zeroByteResource:
            return "The server returned no data.";
        // Both decoding codes share one text, so only code() tells them apart.
        case cannotDecodeRawData:
        case cannotDecodeContentData:
            return "The server's data could not be decoded.";
        case cannotParseResponse:
            return "The server's response could not be parsed.";
        case dataLengthExceedsMaximum:
            return "The resource exceeds the maximum size.";
        case secureConnectionFailed:
            return "A TLS error has occurred and a secure connection to the server cannot be made.";
        case serverCertificateHasBadDate:
            return "The certificate for this server has expired.";
        case serverCertificateUntrusted:
            return "The certificate for this server is invalid.";
        case serverCertificateHasUnknownRoot:
            return "The certificate for this server was signed by an unknown authority.";
        case serverCertificateNotYetValid:
            return "The certificate for this server is not yet valid.";
        case clientCertificateRejected:
            return "The server did not accept the client certificate.";
        case clientCertificateRequired:
            return "The server requires a client certificate.";
        case cannotLoadFromNetwork:
            return "The resource cannot be loaded from the network.";
        // The file texts from here on speak of a download file; a failure on some other file needs
        // the constructor that takes its own description.
        case cannotCreateFile:
            return "The download file could not be created.";
        case cannotOpenFile:
            return "The download file could not be opened.";
        case cannotCloseFile:
            return "The download file could not be closed.";
        case cannotWriteToFile:
            return "The download file could not be written.";
        case cannotRemoveFile:
            return "The download file could not be removed.";
        case cannotMoveFile:
            return "The download file could not be moved.";
        // Takes in `unknown`, which has no case of its own, and any number outside the table, such
        // as 0, so every code yields a non-empty text.
        default:
            return "An unknown error occurred.";
    }
}

}  // namespace platform
