#pragma once

#include <stdexcept>
#include <string>

namespace platform {

// A URL-loading failure with its code from the platform's URL-loading code
// table (the values are the platform's published ones). The HTTP client maps
// its transport errors onto these codes; what() is the localized description.
class UrlError : public std::runtime_error {
public:
    enum Code : int {
        unknown = -1,
        cancelled = -999,
        badURL = -1000,
        timedOut = -1001,
        unsupportedURL = -1002,
        cannotFindHost = -1003,
        cannotConnectToHost = -1004,
        networkConnectionLost = -1005,
        dnsLookupFailed = -1006,
        httpTooManyRedirects = -1007,
        resourceUnavailable = -1008,
        notConnectedToInternet = -1009,
        redirectToNonExistentLocation = -1010,
        badServerResponse = -1011,
        userCancelledAuthentication = -1012,
        userAuthenticationRequired = -1013,
        zeroByteResource = -1014,
        cannotDecodeRawData = -1015,
        cannotDecodeContentData = -1016,
        cannotParseResponse = -1017,
        dataLengthExceedsMaximum = -1103,
        secureConnectionFailed = -1200,
        serverCertificateHasBadDate = -1201,
        serverCertificateUntrusted = -1202,
        serverCertificateHasUnknownRoot = -1203,
        serverCertificateNotYetValid = -1204,
        clientCertificateRejected = -1205,
        clientCertificateRequired = -1206,
        cannotLoadFromNetwork = -2000,
        cannotCreateFile = -3000,
        cannotOpenFile = -3001,
        cannotCloseFile = -3002,
        cannotWriteToFile = -3003,
        cannotRemoveFile = -3004,
        cannotMoveFile = -3005,
    };

    // With the code's standard description.
    explicit UrlError(int code);
    // With a description of the caller's own (e.g. naming the failing host).
    UrlError(int code, const std::string& description);

    int code() const noexcept { return code_; }

    // The standard description of a code; "cancelled" for a cancelled request.
    static std::string description(int code);

private:
    int code_;
};

}  // namespace platform
