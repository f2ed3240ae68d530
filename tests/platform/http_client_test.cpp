/*
 * Checks the HTTP client from the outside: nearly every test starts a local HTTPS test server,
 * sends it a request over a real connection, and compares the response or the thrown UrlError with
 * what the server was told to do. The server's recorded requests show what went over the wire,
 * which the client's return value cannot. Plain calls go through performHttpRequest; tests that
 * count chunks or cancel midway create an HttpExchange with a handler and run it, and the last one
 * awaits fetchHttp inside a task. Each test builds its own server, which has to outlive the
 * exchanges made with its addresses.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/http_client_fetch.h"
#include "platform/main_task.h"
#include "platform/refused_redirect_error.h"
#include "platform/response_too_large_error.h"
#include "platform/url_error.h"
#include "support/https_test_server.h"
#include "support/unreadable_status_lines.h"

using namespace std::chrono_literals;
using platform::HttpRequest;
using platform::UrlError;
using qb::test::HttpsTestServer;

namespace {

// The URL-loading code an exchange fails with, or 0 when it succeeds.
int failureCode(const HttpRequest& request)
{
    // The response is dropped, since only the outcome matters here. Errors derived from UrlError,
    // such as a refused redirect, are reduced to their code as well; an exception of another type
    // passes through and fails the calling test.
    try {
        platform::performHttpRequest(request);
        return 0;
    } catch (const UrlError& error) {
        return error.code();
    }
}

// Sets the address and nothing else, so a test using it also relies on the request's defaults,
// among them the GET method and no offer to accept compressed bodies.
HttpRequest get(std::string url)
{
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

TEST(HttpClient, ReturnsTheFinalResponseWithItsHeadersAndBody)
{
    HttpsTestServer server;
    // The route is registered without a query, yet answers the request for "/manifest.json?a=1";
    // the recorded path further down still carries the query.
    server.route("/manifest.json", 200, R"({"ok":true})", {{"X-Served-By", "test"}});

    auto request = get(server.url("/manifest.json?a=1"));
    request.headers = {{"Cache-Control", "no-cache"}, {"X-Second", "2"}};
    const auto response = platform::performHttpRequest(request);

    EXPECT_EQ(response.head.statusCode, 200);
    EXPECT_EQ(response.body, R"({"ok":true})");
    EXPECT_EQ(response.head.url, server.url("/manifest.json?a=1"));
    // The server sent the name as "X-Served-By", so this lookup also shows that header names match
    // regardless of case.
    EXPECT_EQ(response.head.header("x-served-by"), "test");
    // The body {"ok":true} is 11 bytes long.
    EXPECT_EQ(response.head.contentLength, 11);

    const auto received = server.requests();
    // ASSERT rather than EXPECT, because the lines below index the first element and must not run
    // on an empty list.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "GET");
    EXPECT_EQ(received[0].path, "/manifest.json?a=1");
    EXPECT_EQ(received[0].header("Cache-Control"), "no-cache");
    EXPECT_EQ(received[0].header("Cookie"), std::nullopt);
}

// libcurl reads a status line loosely; what it makes of one is passed on only
// as a code of at most three digits, and anything longer is no code (0),
// which every caller refuses as it refuses any code but 200.
TEST(HttpClient, ReportsAStatusOfAtMostThreeDigits)
{
    HttpsTestServer server;
    const std::pair<const char*, long> rows[] = {
        {"HTTP/1.1 200 OK", 200}, {"HTTP/1.1 999 Odd", 999}, {"HTTP/2 42 Loose", 42},
        {"HTTP/21103 Found", 0},  {"HTTP/2 12345 Long", 0},
    };
    for (const auto& [line, status] : rows) {
        std::string query;
        // Only spaces are escaped, which is enough for these rows: "HTTP/2 42 Loose" becomes
        // "HTTP/2%2042%20Loose". A row with a character such as & or % would need escaping too.
        for (const char* c = line; *c; ++c) query += *c == ' ' ? std::string("%20") : std::string(1, *c);
        EXPECT_EQ(platform::performHttpRequest(get(server.url("/status-line?line=" + query))).head.statusCode,
                  status)
            << line;
    }
}

TEST(HttpClient, PostsTheBodyWithExactlyTheGivenHeaders)
{
    HttpsTestServer server;
    server.route("/events", 200, R"({"code":0})");

    HttpRequest request = get(server.url("/events"));
    request.method = "POST";
    request.body = std::string(5000, 'x');  // large enough that curl would otherwise ask for 100-continue
    request.headers = {{"Content-Type", "application/plaintext"}, {"appid", "abc"}, {"compress", "none"}};
    const auto response = platform::performHttpRequest(request);
    EXPECT_EQ(response.body, R"({"code":0})");

    const auto received = server.requests();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].body, request.body);
    EXPECT_EQ(received[0].header("Content-Type"), "application/plaintext");
    EXPECT_EQ(received[0].header("appid"), "abc");
    EXPECT_EQ(received[0].header("compress"), "none");
    EXPECT_EQ(received[0].header("Expect"), std::nullopt);
}

TEST(HttpClient, FollowsHttpsRedirectsAndReportsTheFinalAddress)
{
    HttpsTestServer server;
    server.route("/target", 200, "here");

    auto same = platform::performHttpRequest(get(server.url("/redirect?target=same&to=/target")));
    EXPECT_EQ(same.head.url, server.url("/target"));
    EXPECT_EQ(same.body, "here");

    // The certificate names both loopback names, so only callers' host checks can object.
    auto other = platform::performHttpRequest(get(server.url("/redirect?target=other&to=/target")));
    EXPECT_EQ(other.head.url, server.url("/target", "localhost"));
    EXPECT_EQ(other.head.statusCode, 200);
}

TEST(HttpClient, RefusesARedirectToPlainHttp)
{
    HttpsTestServer server;
    EXPECT_EQ(failureCode(get(server.url("/redirect?target=http&to=/target"))), UrlError::unsupportedURL);
    EXPECT_EQ(failureCode(get("http://127.0.0.1:" + std::to_string(server.port()) + "/x")),
              UrlError::unsupportedURL);
    // The refused redirect itself is told apart from an address that was never https.
    try {
        platform::performHttpRequest(get(server.url("/redirect?target=http&code=307&to=/target")));
        ADD_FAILURE() << "followed";
    } catch (const platform::RefusedRedirectError& refused) {
        EXPECT_EQ(refused.statusCode(), 307);
        EXPECT_EQ(refused.location(), "http://127.0.0.1:" + std::to_string(server.port()) + "/target");
    }
    // EXPECT_THROW is also satisfied by a class derived from UrlError, so it shows that the call
    // fails but not that the error is the plain kind. The block after it settles that.
    EXPECT_THROW(
        platform::performHttpRequest(get("http://127.0.0.1:" + std::to_string(server.port()) + "/x")),
        UrlError);
    // The derived class has to be caught first; with the clauses swapped, the UrlError handler
    // would take a RefusedRedirectError too and the check could not fail.
    try {
        platform::performHttpRequest(get("http://127.0.0.1:" + std::to_string(server.port()) + "/x"));
    } catch (const platform::RefusedRedirectError&) {
        ADD_FAILURE() << "an http address is no redirect";
    } catch (const UrlError&) {
    }
}

// libcurl refuses both with one code; the address it was at tells a response
// it could not read from an address that is not https.
TEST(HttpClient, AnUnreadableStatusLineIsNoAddressThatIsNotHttps)
{
    HttpsTestServer server;
    const std::string notHttps = "The address, or an address the server redirected to, does not use https.";
    struct Row {
        std::string what;
        std::string url;
        int code;
        // Held as std::string so that comparing it with what() compares characters and not
        // pointers.
        std::string text;
        bool refusedRedirect;
    };
    std::vector<Row> rows;
    for (const char* line : qb::test::kUnreadableStatusLines)
        rows.push_back({line, server.url(HttpsTestServer::statusLinePath(line)),
                        UrlError::cannotParseResponse, UrlError::description(UrlError::cannotParseResponse),
                        false});
    rows.push_back({"a redirect to http", server.url("/redirect?target=http&to=/target"),
                    UrlError::unsupportedURL, notHttps, true});
    rows.push_back({"an http address", "http://127.0.0.1:" + std::to_string(server.port()) + "/target",
                    UrlError::unsupportedURL, notHttps, false});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        try {
            platform::performHttpRequest(get(row.url));
            ADD_FAILURE() << "read";
        } catch (const UrlError& error) {
            EXPECT_EQ(error.code(), row.code);
            EXPECT_EQ(error.what(), row.text);
            // Code and text are the same for a redirect to http and for an address that was http
            // from the start, so the dynamic type is what separates these two rows.
            EXPECT_EQ(dynamic_cast<const platform::RefusedRedirectError*>(&error) != nullptr,
                      row.refusedRedirect);
        }
    }
}

TEST(HttpClient, StreamsABodyWithoutContentLength)
{
    HttpsTestServer server;
    const auto response = platform::performHttpRequest(get(server.url("/bytes?size=300000&length=0")));
    // A length the server did not announce is reported as absent, not as 0, so a caller can tell
    // an unknown size from an empty body.
    EXPECT_EQ(response.head.contentLength, std::nullopt);
    EXPECT_EQ(response.body, HttpsTestServer::generatedBody(0, 300000));
}

TEST(HttpClient, DecodesGzipAndDeflateBodiesOnlyWhenAskedTo)
{
    HttpsTestServer server;
    // The run of spaces makes the text shrink strongly. It is 10,020 bytes long, so the raw check
    // below demands fewer than 1,002 bytes on the wire.
    const std::string text = R"({"compressed": true})" + std::string(10'000, ' ');
    server.routeCompressed("/gzip", text, "gzip");
    server.routeCompressed("/deflate", text, "deflate");
    server.route("/corrupt", 200, "not compressed", {{"Content-Encoding", "gzip"}});
    for (const std::string encoding : {"gzip", "deflate"}) {
        SCOPED_TRACE(encoding);
        // Empties the record so that at(0) below is the request of this round and not one left
        // from the previous encoding.
        server.clearRequests();
        auto asking = get(server.url("/" + encoding));
        asking.acceptCompressedBody = true;
        EXPECT_EQ(platform::performHttpRequest(asking).body, text);
        EXPECT_EQ(server.requests().at(0).header("Accept-Encoding"), "gzip, deflate");

        // Not asked (a payload download): nothing offered, the bytes handed over as they came.
        server.clearRequests();
        const auto raw = platform::performHttpRequest(get(server.url("/" + encoding)));
        EXPECT_EQ(raw.head.header("Content-Encoding"), encoding);
        EXPECT_LT(raw.body.size(), text.size() / 10);
        EXPECT_EQ(server.requests().at(0).header("Accept-Encoding"), std::nullopt);
    }
    // The body is labelled gzip but is not, and the error appears because this request asks for
    // decoding.
    auto corrupt = get(server.url("/corrupt"));
    corrupt.acceptCompressedBody = true;
    EXPECT_EQ(failureCode(corrupt), UrlError::cannotDecodeContentData);
}

TEST(HttpClient, StopsABodyThatGrowsPastItsBoundCountedAfterDecoding)
{
    HttpsTestServer server;
    // About 4 kB on the wire, 4 MB decoded.
    server.routeCompressed("/bomb", std::string(4'000'000, ' '), "gzip");
    struct Row {
        const char* what;
        std::string path;
        std::int64_t bound;
        bool fits;
    };
    // The bound is inclusive: 300,000 bytes pass a bound of 300,000 and fail one of 299,999. The
    // rows without an announced length and with a compressed body cannot be judged from
    // Content-Length, so the bytes must be counted as they are decoded.
    const Row rows[] = {
        {"exactly the bound", "/bytes?size=300000", 300'000, true},
        {"one byte past it", "/bytes?size=300000", 299'999, false},
        {"past it, no length announced", "/bytes?size=300000&length=0", 299'999, false},
        {"announced far past it", "/bytes?size=100000000", 1000, false},
        {"decoded within it", "/bomb", 4'000'000, true},
        {"decoded past it", "/bomb", 1'000'000, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        HttpRequest request = get(server.url(row.path));
        request.acceptCompressedBody = true;
        request.maxBodyBytes = row.bound;
        std::int64_t handed = 0;
        auto exchange = platform::HttpExchange::create(
            request, [&](const platform::HttpResponseHead&, std::string_view chunk) {
                handed += static_cast<std::int64_t>(chunk.size());
            });
        try {
            exchange->run();
            EXPECT_TRUE(row.fits);
            // Works because each fitting row sets its bound to the exact body size. A new fitting
            // row with room to spare would need its expected size stored separately.
            EXPECT_EQ(handed, row.bound);
        } catch (const platform::ResponseTooLargeError& tooLarge) {
            EXPECT_FALSE(row.fits);
            EXPECT_EQ(tooLarge.code(), UrlError::dataLengthExceedsMaximum);
            // The error carries the response head, so a caller still learns the status of a body
            // that was cut off.
            EXPECT_EQ(tooLarge.head().statusCode, 200);
            EXPECT_LE(handed, row.bound) << "nothing past the bound reaches the handler";
        }
    }
}

TEST(HttpClient, MapsTransportFailuresOntoUrlLoadingCodes)
{
    HttpsTestServer server;
    // The server sends 1,000 of 100,000 bytes and then goes quiet. Idle and total time-outs share
    // one code, so this request shortens the idle limit and the next one the total limit.
    HttpRequest stalled = get(server.url("/stall?size=100000&after=1000"));
    stalled.idleTimeout = 1s;
    HttpRequest silent = get(server.url("/silent"));
    silent.idleTimeout = 0ms;
    silent.totalTimeout = 1s;

    struct Row {
        const char* what;
        HttpRequest request;
        int code;
    };
    const Row rows[] = {
        {"connection dropped mid-body", get(server.url("/drop?size=100000&after=1000")),
         UrlError::networkConnectionLost},
        {"body stalls past the idle time-out", stalled, UrlError::timedOut},
        {"no answer within the total time-out", silent, UrlError::timedOut},
        {"nothing listens", get("https://127.0.0.1:1/"), UrlError::cannotConnectToHost},
        {"malformed address", get("https://[::1/"), UrlError::badURL},
    };
    for (const auto& row : rows) EXPECT_EQ(failureCode(row.request), row.code) << row.what;
}

TEST(HttpClient, ReportsCertificateFailuresAsTlsCodes)
{
    // The certificate is valid only for a name other than the one in the address, while its CA is
    // trusted. That separates a name mismatch from an unknown root, which the second server
    // provokes, and each has its own code.
    HttpsTestServer::Options wrongName;
    wrongName.subjectAltNames = "DNS:elsewhere.test";
    HttpsTestServer misnamed(wrongName);  // its CA is the one trusted
    HttpsTestServer::Options foreign;
    foreign.trustCa = false;
    HttpsTestServer unknownRoot(foreign);

    EXPECT_EQ(failureCode(get(misnamed.url("/status/200"))), UrlError::serverCertificateUntrusted);
    EXPECT_EQ(failureCode(get(unknownRoot.url("/status/200"))), UrlError::serverCertificateHasUnknownRoot);
}

TEST(HttpClient, TrustsCertificatesFromSslCertDir)
{
    HttpsTestServer::Options options;
    options.trustCa = false;
    HttpsTestServer server(options);
    server.route("/ok", 200, "ok");

    const auto dir = server.caCertificate().parent_path() / "trust";
    std::filesystem::create_directory(dir);
    std::filesystem::copy_file(server.caCertificate(), dir / "ca.pem");
    // OpenSSL finds certificates in a directory by file names made from a hash of the subject. The
    // rehash creates those links; without them ca.pem would lie there unnoticed.
    ASSERT_EQ(std::system(("/usr/bin/openssl rehash " + dir.string() + " >/dev/null 2>&1").c_str()), 0);

    // With the file variable gone, the directory is left as the source under test. The first
    // request must fail, or the success after setting SSL_CERT_DIR would prove nothing; the pair
    // also shows that the variable is picked up by a later exchange in the same process.
    unsetenv("SSL_CERT_FILE");
    EXPECT_EQ(failureCode(get(server.url("/ok"))), UrlError::serverCertificateHasUnknownRoot);
    setenv("SSL_CERT_DIR", dir.c_str(), 1);
    EXPECT_EQ(failureCode(get(server.url("/ok"))), 0);
    // The environment belongs to the whole process, so the setting would otherwise carry over into
    // later tests.
    unsetenv("SSL_CERT_DIR");
}

TEST(HttpClient, CancelBeforeTheStartEndsWithoutARequest)
{
    HttpsTestServer server;
    auto exchange = platform::HttpExchange::create(get(server.url("/status/200")), nullptr);
    // The cancellation has to be remembered: run() comes afterwards and must still end with the
    // cancelled code, before the server sees a request.
    exchange->cancel();
    try {
        exchange->run();
        FAIL() << "a cancelled exchange succeeded";
    } catch (const UrlError& error) {
        EXPECT_EQ(error.code(), UrlError::cancelled);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, CancelDuringASlowBodyStopsTheTransfer)
{
    HttpsTestServer server;
    // Atomic because the handler adds to it while the cancelling thread reads it.
    std::atomic<std::int64_t> received{0};
    auto exchange =
        platform::HttpExchange::create(get(server.url("/slow?size=1000000&chunk=1000&interval_ms=20")),
                                       [&](const platform::HttpResponseHead&, std::string_view chunk) {
                                           received += static_cast<std::int64_t>(chunk.size());
                                       });
    // Waiting for 3,000 bytes, three chunks of 1,000, makes sure the body is under way when the
    // cancel arrives. The whole body would take 1,000 chunks at 20 ms, about 20 seconds, so the
    // transfer cannot be finished by then.
    std::thread canceller([&] {
        while (received.load() < 3000) std::this_thread::sleep_for(5ms);
        exchange->cancel();
    });
    int code = 0;
    // The error is caught and kept as a code so that join() is reached; destroying a thread that
    // is still joinable ends the program.
    try {
        exchange->run();
    } catch (const UrlError& error) {
        code = error.code();
    }
    canceller.join();
    EXPECT_EQ(code, UrlError::cancelled);
    EXPECT_LT(received.load(), 1000000);
}

TEST(HttpClient, FetchIsCancelledWithItsAwaitingTask)
{
    HttpsTestServer server;
    int code = 0;
    // The coroutine refers to server and code by reference, which holds because the test does not
    // return before the task has finished.
    auto task = platform::MainTask::start([&](platform::CancellationToken token) -> QCoro::Task<void> {
        try {
            // The task's own token is handed to the fetch, so cancelling the task reaches the
            // transfer, and the error surfaces at the co_await.
            auto fetching = platform::fetchHttp(get(server.url("/silent")), token);
            co_await fetching;
        } catch (const UrlError& error) {
            code = error.code();
        }
    });
    // The task handle is captured by copy, and the copy cancels the same task from another thread.
    // The server never answers "/silent", so the cancel is what ends the wait.
    std::thread canceller([task] {
        std::this_thread::sleep_for(100ms);
        task.cancel();
    });
    QEventLoop loop;
    task.onFinished([&loop] { loop.quit(); });
    // A quit() before exec() has no effect, so a task that had already finished would leave the
    // loop waiting forever; hence the check.
    if (task.isRunning()) loop.exec();
    canceller.join();
    EXPECT_EQ(code, UrlError::cancelled);
}

}  // namespace
