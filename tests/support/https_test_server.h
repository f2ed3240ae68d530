#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::test {

struct RecordedRequest {
    std::string method;
    std::string path;  // with the query, as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// The loopback HTTPS server of tests/support/https_test_server.py with a
// private CA made for this object: the CA becomes the process's
// SSL_CERT_FILE while the server lives. The certificate names both 127.0.0.1
// and localhost unless `subjectAltNames` says otherwise.
class HttpsTestServer {
public:
    struct Options {
        std::string subjectAltNames = "IP:127.0.0.1,DNS:localhost";
        // The server exits by itself after this, in case its test could not
        // end it: longer than the most ctest gives a test (30 minutes in the
        // sanitized build), which a test on a busy machine may need.
        std::chrono::seconds lifetime{3600};
        bool trustCa = true;  // point SSL_CERT_FILE at the CA
    };

    HttpsTestServer();
    explicit HttpsTestServer(const Options& options);
    ~HttpsTestServer();
    HttpsTestServer(const HttpsTestServer&) = delete;
    HttpsTestServer& operator=(const HttpsTestServer&) = delete;

    int port() const { return port_; }
    // "https://<host>:<port><path>"; host is 127.0.0.1 or localhost.
    std::string url(std::string_view path, std::string_view host = "127.0.0.1") const;
    const std::filesystem::path& caCertificate() const { return caCertificate_; }

    // Serve this answer for `path` (no query) from now on.
    void route(const std::string& path, int status, const std::string& body,
               const std::vector<std::pair<std::string, std::string>>& headers = {},
               std::chrono::milliseconds delay = {});
    // Serve `body` compressed with `contentEncoding` ("gzip" or "deflate"),
    // as the Content-Encoding header says, for `path` from now on.
    void routeCompressed(const std::string& path, const std::string& body,
                         const std::string& contentEncoding);
    // Serve the file's bytes (read at each request, streamed) for `path`; at
    // most `bytesPerSecond` a second when that is not 0.
    void routeFile(const std::string& path, const std::filesystem::path& file,
                   std::int64_t bytesPerSecond = 0);
    // From now on a request for the routed `path` is received (and recorded)
    // but not answered until release(path).
    void hold(const std::string& path);
    void release(const std::string& path);
    std::vector<RecordedRequest> requests();
    void clearRequests();

    // The bytes [offset, offset + length) of a body from /bytes, /slow, /stall or /drop.
    static std::string generatedBody(std::int64_t offset, std::int64_t length);
    // The path and query of an answer that starts with `statusLine` exactly as
    // given, then `body` (with its Content-Length).
    static std::string statusLinePath(std::string_view statusLine, std::string_view body = {});
    // Every byte but the unreserved ones percent-encoded, for a query value.
    static std::string queryValue(std::string_view text);

private:
    std::string command(const std::string& line);
    void sendRoute(const std::string& routeCommand);
    void makeCertificates(const Options& options);

    std::filesystem::path directory_;
    std::filesystem::path caCertificate_;
    std::optional<std::string> previousCertFile_;
    bool setCertFile_ = false;
    pid_t pid_ = -1;
    int toServer_ = -1;
    FILE* fromServer_ = nullptr;
    int port_ = 0;
    std::mutex lock_;
};

}  // namespace qb::test
