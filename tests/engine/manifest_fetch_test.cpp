/*
 * Runs InstallerEngine::manifest against a local HTTPS server and checks the request sent, the
 * manifest returned, the failure thrown and the lines logged. An entry holds the address and the
 * identity the manifest must have; fetch drives the coroutine to its end and keeps either the
 * result or the exception. viewOf then turns an InstallFailure into plain fields that the
 * table-driven tests compare row by row. Cancellation is tested apart, because it ends in a
 * different exception type.
 */
#include "engine/manifest_fetch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "foundation/install_failure.h"
#include "foundation/l10n.h"
#include "platform/url_error.h"
#include "platform/utf8.h"
#include "support/https_test_server.h"
#include "support/log_capture.h"
#include "support/patient_timeout.h"
#include "support/run_to_end.h"
#include "support/scratch_folder.h"
#include "support/unreadable_status_lines.h"

using namespace std::chrono_literals;
using qb::test::HttpsTestServer;
using qb::test::LogCapture;

namespace {

constexpr const char* kPath = "/latest-installer-mac-stable.json";

// The defaults agree with the region and kind that entryFor sets, so a test that changes one
// argument gets a manifest that is well formed but fails the identity check.
std::string manifestJson(std::int64_t schemaVersion = 2, const std::string& region = "global",
                         const std::string& kind = "stable")
{
    return R"({"schemaVersion":)" + std::to_string(schemaVersion) + R"(,"region":")" + region +
           R"(","kind":")" + kind +
           R"(","releases":{"x64":{"version":"2.1.0","buildVersion":"210","url":"https://cdn.example/q.dmg",)"
           R"("size":1000,"installedSize":3000,"sha512":"AA==","format":"dmg","bundleId":"ai.quillbox.desktop",)"
           R"("teamId":"TEAM","appName":"Quillbox.app"}}})";
}

// The manifest followed by white space up to `size` bytes.
std::string manifestOfSize(std::int64_t size)
{
    std::string body = manifestJson();
    // JSON permits white space after the value, so padding changes the size and not the meaning. A
    // size below the manifest's own length would cut it short.
    body.resize(static_cast<std::size_t>(size), ' ');
    return body;
}

// Region and kind are the expectations the fetched manifest is held against; only the address
// differs between tests.
Entry entryFor(std::string manifestURL)
{
    Entry entry;
    entry.region = "global";
    entry.kind = "stable";
    entry.manifestURL = std::move(manifestURL);
    return entry;
}

// After a fetch one of the two is set: the manifest on success, the exception otherwise.
struct Outcome {
    std::optional<Manifest> manifest;
    std::exception_ptr error;
};

// Turns the asynchronous operation into a plain call. The lambda refers to locals of this
// function, which works because runToEnd is given the coroutine to finish before the outcome is
// returned.
Outcome fetch(const Entry& entry, std::chrono::milliseconds idle = InstallerEngine::kManifestIdleTimeout)
{
    Outcome outcome;
    auto task = qb::test::runToEnd([&](platform::CancellationToken token) -> QCoro::Task<void> {
        try {
            auto fetching = InstallerEngine::manifest(entry, idle, token);
            outcome.manifest = co_await fetching;
        } catch (...) {
            // The exception is stored instead of leaving the coroutine, so that a test can rethrow
            // it later and examine its type.
            outcome.error = std::current_exception();
        }
    });
    return outcome;
}

// What a failed fetch threw, in the terms the installer application reads.
struct FailureView {
    InstallFailure::Case kind{};
    std::optional<TelemetryStage> stage;
    std::string text;
    std::optional<std::string> category;
    std::optional<std::int64_t> httpStatus;
};

// Needs a non-null exception, which the callers assert first. Anything other than an
// InstallFailure passes through and fails the test.
FailureView viewOf(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const InstallFailure& failure) {
        FailureView view{failure.kind(), failure.telemetryStage(), failure.errorDescription()};
        // Category and status come from the network context alone; a failure without one leaves
        // both empty, as the address and parse rows expect.
        if (auto network = failure.networkContext()) {
            view.category = network->category;
            view.httpStatus = network->httpStatus;
        }
        return view;
    }
}

TEST(ManifestFetch, RequestsAFreshCopyAndReturnsTheCheckedManifest)
{
    HttpsTestServer server;
    server.route(kPath, 200, manifestJson());
    LogCapture log;

    // The address already carries an installerRequest item. It has to stay, with the new one
    // appended after it.
    const auto entry = entryFor(server.url(std::string(kPath) + "?channel=beta&installerRequest=old"));
    auto first = fetch(entry);
    auto second = fetch(entry);
    ASSERT_TRUE(first.manifest) << "fetch failed";
    ASSERT_TRUE(second.manifest);
    EXPECT_EQ(first.manifest->releases.at("x64").version, "2.1.0");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The captured group is a random UUID in capitals: the third block starts with 4 and the
    // fourth with 8, 9, A or B. The regex must match the whole path, so nothing may follow the
    // identifier.
    const std::regex expected(
        std::string(kPath) +
        R"(\?channel=beta&installerRequest=old&installerRequest=([0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}))");
    // These matches hold iterators into the request paths, so `requests` has to outlive them.
    std::smatch one, two;
    ASSERT_TRUE(std::regex_match(requests[0].path, one, expected)) << requests[0].path;
    ASSERT_TRUE(std::regex_match(requests[1].path, two, expected)) << requests[1].path;
    // A new identifier for every fetch makes each address unique, so that a cache keyed by address
    // has no stored answer for it.
    EXPECT_NE(one[1].str(), two[1].str());
    EXPECT_EQ(requests[0].header("Cache-Control"), "no-cache");
    EXPECT_EQ(requests[0].method, "GET");

    // One capture spans both fetches, so this also fixes the order: loading is logged first,
    // verification after it.
    const std::vector<std::string> twice{"Loading installer manifest", "Manifest identity verified",
                                         "Loading installer manifest", "Manifest identity verified"};
    EXPECT_EQ(log.messages(), twice);
}

TEST(ManifestFetch, AddressWithoutQueryGetsOnlyTheRequestItem)
{
    HttpsTestServer server;
    server.route(kPath, 200, manifestJson());
    ASSERT_TRUE(fetch(entryFor(server.url(kPath))).manifest);
    const auto path = server.requests().at(0).path;
    EXPECT_TRUE(path.starts_with(std::string(kPath) + "?installerRequest=")) << path;
    // With no query of its own, the address gets a single item and thus no separator.
    EXPECT_EQ(path.find('&'), std::string::npos);
}

TEST(ManifestFetch, TheAddressIsRequestedAsWritten)
{
    HttpsTestServer server;
    server.route(kPath, 200, manifestJson());
    // A host in capitals, escapes, a plus sign, an empty item and a fragment (never sent) stay as they are.
    const auto outcome = fetch(entryFor(server.url(std::string(kPath) + "?a=%2f+b&&c#part", "LOCALHOST")));
    ASSERT_TRUE(outcome.manifest) << (outcome.error ? "failed" : "");
    const auto path = server.requests().at(0).path;
    EXPECT_TRUE(path.starts_with(std::string(kPath) + "?a=%2f+b&&c&installerRequest=")) << path;
    // 36 is the length of a UUID in text, 32 hexadecimal digits and 4 hyphens. The exact size
    // shows that the fragment was dropped and that nothing trails the identifier.
    EXPECT_EQ(path.size(),
              std::string(kPath).size() + std::string("?a=%2f+b&&c&installerRequest=").size() + 36)
        << path;

    // An empty query gets the item without a separator.
    server.clearRequests();
    // The result must be "?installerRequest=", not "?&installerRequest=".
    ASSERT_TRUE(fetch(entryFor(server.url(std::string(kPath) + "?"))).manifest);
    EXPECT_TRUE(server.requests().at(0).path.starts_with(std::string(kPath) + "?installerRequest="));
}

TEST(ManifestFetch, FollowsARedirectOnTheSameHost)
{
    HttpsTestServer server;
    server.route(kPath, 200, manifestJson());
    EXPECT_TRUE(fetch(entryFor(server.url(std::string("/redirect?target=same&to=") + kPath))).manifest);
}

TEST(ManifestFetch, OffersGzipAndDeflateAndReadsBodiesUpToTheBound)
{
    HttpsTestServer server;
    // Exactly at the bound is still accepted; the failure table sends one byte more. Serving the
    // same body as gzip shows that the bound applies to the decoded bytes, not to the smaller
    // number on the wire.
    const auto largest = manifestOfSize(InstallerEngine::kManifestMaxBodyBytes);
    server.route("/plain", 200, largest);
    server.routeCompressed("/gzip", largest, "gzip");
    server.routeCompressed("/deflate", manifestJson(), "deflate");
    for (const char* path : {"/plain", "/gzip", "/deflate"}) {
        SCOPED_TRACE(path);
        // Without this, at(0) would keep returning the first path's request.
        server.clearRequests();
        const auto outcome = fetch(entryFor(server.url(path)));
        ASSERT_TRUE(outcome.manifest);
        EXPECT_EQ(outcome.manifest->releases.at("x64").buildVersion, "210");
        EXPECT_EQ(server.requests().at(0).header("Accept-Encoding"), "gzip, deflate");
    }
}

// Every failure row once; the cancellation row has a test of its own below.
TEST(ManifestFetch, FailuresCarryTheirCaseStageCategoryAndText)
{
    HttpsTestServer server;
    server.route(kPath, 200, manifestJson());
    server.route("/html", 200, "<html><body>Not JSON</body></html>");
    server.route("/old-schema", 200, manifestJson(1));
    server.route("/other-region", 200, manifestJson(2, "cn"));
    server.route("/other-kind", 200, manifestJson(2, "global", "beta"));
    const qb::test::ScratchFolder bodies;
    // The first file opens like a manifest but fills a string with three million 0xFF bytes, which
    // never occur in UTF-8. The second is a valid manifest followed by a NUL and more text, which
    // a reader stopping at the NUL would accept. Each stream is a temporary, closed at the end of
    // its statement and so written out before the server is given the file.
    const auto binary = bodies / "binary", nul = bodies / "nul";
    std::ofstream(binary, std::ios::binary)
        << "{\"schemaVersion\":\"" << std::string(3'000'000, '\xFF') << "\"}";
    std::ofstream(nul, std::ios::binary) << manifestJson() << '\0' << "{\"junk\":true}";
    server.routeFile("/binary", binary);
    server.routeFile("/nul", nul);
    const auto pastTheBound = manifestOfSize(InstallerEngine::kManifestMaxBodyBytes + 1);
    server.route("/oversized", 200, pastTheBound);
    server.routeCompressed("/bomb", pastTheBound, "gzip");  // about 8 kB on the wire
    server.route("/oversized-404", 404, pastTheBound);
    // The header promises gzip while the body is plain JSON, so the transfer succeeds and decoding
    // fails.
    server.route("/corrupt-gzip", 200, manifestJson(), {{"Content-Encoding", "gzip"}});
    const auto manifestDownload = TelemetryStage(TelemetryStage::manifestDownload);
    const auto manifestParse = TelemetryStage(TelemetryStage::manifestParse);
    const auto versionResponse = L10n::text("error.version_response");
    const auto identity = L10n::text("error.manifest_identity");
    using Case = InstallFailure::Case;

    // Only the silent server's row meets the idle time-out: a few seconds, far
    // past the request it must have sent; every other row answers long before
    // a time-out that a busy machine cannot reach.
    struct Row {
        const char* what;
        std::string url;
        // An empty text here does not mean an empty message: it stands for a decoding error whose
        // wording is not fixed, and the loop then checks only its form.
        FailureView expected;
        // False for addresses refused before any connection is made; the same flag decides whether
        // the loading line is expected in the log.
        bool requestSent;
        std::chrono::milliseconds idle = qb::test::kPatientTimeout;
    };
    // The statuses show which check wins. An oversized 404 page is still reported as http_4xx with
    // 404, while an oversized 200 is an invalid_response that keeps its 200. A refused redirect to
    // http keeps the redirect's own 302, but a followed redirect to another host name reports the
    // final 200.
    const std::vector<Row> rows = {
        {"address does not parse",
         "https://exa mple.com/m.json",
         {Case::message, std::nullopt, L10n::text("error.manifest_url")},
         false},
        {"plain http",
         "http://127.0.0.1:" + std::to_string(server.port()) + kPath,
         {Case::message, std::nullopt, L10n::text("error.manifest_https")},
         false},
        {"https in capitals",
         "HTTPS://127.0.0.1:" + std::to_string(server.port()) + kPath,
         {Case::message, std::nullopt, L10n::text("error.manifest_https")},
         false},
        {"silent server past the idle time-out",
         server.url("/silent"),
         {Case::network, manifestDownload, platform::UrlError::description(platform::UrlError::timedOut),
          "timeout", std::nullopt},
         true,
         5s},
        {"404",
         server.url("/status/404"),
         {Case::network, manifestDownload, versionResponse, "http_4xx", 404},
         true},
        {"503",
         server.url("/status/503"),
         {Case::network, manifestDownload, versionResponse, "http_5xx", 503},
         true},
        {"redirect to the other loopback name",
         server.url(std::string("/redirect?target=other&to=") + kPath),
         {Case::network, manifestDownload, versionResponse, "invalid_response", 200},
         true},
        {"redirect to the same name in capitals",
         server.url(std::string("/redirect?target=upper&to=") + kPath, "localhost"),
         {Case::network, manifestDownload, versionResponse, "invalid_response", 200},
         true},
        // Not followed, and refused as a final address on another scheme.
        {"redirect to http",
         server.url(std::string("/redirect?target=http&to=") + kPath),
         {Case::network, manifestDownload, versionResponse, "invalid_response", 302},
         true},
        // Stopped at the bound, and judged as a response before that.
        {"a body past the bound",
         server.url("/oversized"),
         {Case::network, manifestDownload, versionResponse, "invalid_response", 200},
         true},
        {"a small gzip body that decodes past the bound",
         server.url("/bomb"),
         {Case::network, manifestDownload, versionResponse, "invalid_response", 200},
         true},
        {"a 404 page past the bound",
         server.url("/oversized-404"),
         {Case::network, manifestDownload, versionResponse, "http_4xx", 404},
         true},
        {"gzip announced, not sent",
         server.url("/corrupt-gzip"),
         {Case::network, manifestDownload,
          platform::UrlError::description(platform::UrlError::cannotDecodeContentData), "unknown",
          std::nullopt},
         true},
        {"HTML instead of a manifest", server.url("/html"), {Case::telemetry, manifestParse, ""}, true},
        {"megabytes that are not UTF-8", server.url("/binary"), {Case::telemetry, manifestParse, ""}, true},
        {"a manifest, a NUL byte and more", server.url("/nul"), {Case::telemetry, manifestParse, ""}, true},
        {"schema version 1", server.url("/old-schema"), {Case::telemetry, manifestParse, identity}, true},
        {"another region", server.url("/other-region"), {Case::telemetry, manifestParse, identity}, true},
        {"another kind", server.url("/other-kind"), {Case::telemetry, manifestParse, identity}, true},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The server is shared by all rows, so its record is emptied to make requestSent speak for
        // this row alone.
        server.clearRequests();
        LogCapture log;
        const auto outcome = fetch(entryFor(row.url), row.idle);
        ASSERT_TRUE(outcome.error);
        const auto got = viewOf(outcome.error);
        EXPECT_EQ(got.kind, row.expected.kind);
        EXPECT_EQ(got.stage, row.expected.stage);
        if (row.expected.text.empty()) {  // the decoding error's own description, short and UTF-8
            EXPECT_FALSE(got.text.empty());
            // The limit is far below the three-million-byte body, so a description that quoted the
            // whole input would fail here.
            EXPECT_LT(got.text.size(), 400u);
            EXPECT_TRUE(platform::isValidUtf8(got.text)) << testing::PrintToString(got.text.substr(0, 400));
        } else {
            EXPECT_EQ(got.text, row.expected.text);
        }
        EXPECT_EQ(got.category, row.expected.category);
        EXPECT_EQ(got.httpStatus, row.expected.httpStatus);
        // Both sides are booleans, so the row fails if a request was sent unexpectedly as well as
        // if an expected one is missing.
        EXPECT_EQ(!server.requests().empty(), row.requestSent);
        // The operation logs no failure; a refused address logs nothing at all.
        const std::vector<std::string> loading{"Loading installer manifest"};
        EXPECT_EQ(log.messages(), row.requestSent ? loading : std::vector<std::string>{});
    }
}

// A status line the client cannot read is a response without a status, and is
// refused as one; the answers around it keep their own outcomes.
TEST(ManifestFetch, AnUnreadableStatusLineIsAnUnexpectedResponse)
{
    HttpsTestServer server;
    const auto versionResponse = L10n::text("error.version_response");
    const auto manifestDownload = TelemetryStage(TelemetryStage::manifestDownload);
    // The status is empty, not 0 or the unreadable number, since no code could be read.
    const FailureView unexpected{InstallFailure::Case::network, manifestDownload, versionResponse,
                                 "invalid_response", std::nullopt};

    struct Row {
        std::string what;
        std::string url;
        std::optional<FailureView> expected;  // none: the manifest
    };
    std::vector<Row> rows;
    for (const char* line : qb::test::kUnreadableStatusLines)
        rows.push_back({line, server.url(HttpsTestServer::statusLinePath(line)), unexpected});
    // These share the server with the unreadable lines. The redirect to http has a readable status
    // and so reports 302, and the last row is an ordinary success that must still work after all
    // the bad answers.
    const std::vector<Row> around = {
        // The redirect's code does not stand for the unread one.
        {"a redirect on the same host to HTTP/1.1 2000 OK",
         server.url("/redirect?target=same&to=" +
                    HttpsTestServer::queryValue(HttpsTestServer::statusLinePath("HTTP/1.1 2000 OK"))),
         unexpected},
        {"HTTP/2 2000, read as a code past three digits",
         server.url(HttpsTestServer::statusLinePath("HTTP/2 2000")), unexpected},
        {"a redirect to http", server.url(std::string("/redirect?target=http&to=") + kPath),
         FailureView{InstallFailure::Case::network, manifestDownload, versionResponse, "invalid_response",
                     302}},
        {"HTTP/1.1 200 OK", server.url(HttpsTestServer::statusLinePath("HTTP/1.1 200 OK", manifestJson())),
         std::nullopt},
    };
    // Appended at the end, so the unreadable lines are fetched first.
    rows.insert(rows.end(), around.begin(), around.end());

    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        LogCapture log;
        const auto outcome = fetch(entryFor(row.url));
        // A refusal logs nothing beyond the start.
        std::vector<std::string> lines{"Loading installer manifest"};
        // Verification is logged on success alone, so an accepted row expects two lines and a
        // refused one just the first.
        if (!row.expected) lines.push_back("Manifest identity verified");
        EXPECT_EQ(log.messages(), lines);
        if (!row.expected) {
            ASSERT_TRUE(outcome.manifest);
            EXPECT_EQ(outcome.manifest->releases.at("x64").version, "2.1.0");
            // A successful row has no exception to view, so the failure checks below are skipped.
            continue;
        }
        ASSERT_TRUE(outcome.error);
        const auto got = viewOf(outcome.error);
        EXPECT_EQ(got.kind, row.expected->kind);
        EXPECT_EQ(got.stage, row.expected->stage);
        EXPECT_EQ(got.text, row.expected->text);
        EXPECT_EQ(got.category, row.expected->category);
        EXPECT_EQ(got.httpStatus, row.expected->httpStatus);
    }
}

TEST(ManifestFetch, CancellingTheAwaitingTaskEndsWithTheCancellationErrorItself)
{
    HttpsTestServer server;
    std::exception_ptr error;
    // The fetch runs in a task of its own, whose token is handed to the operation. Cancelling that
    // task is then what reaches the pending request.
    auto task = platform::MainTask::start([&](platform::CancellationToken token) -> QCoro::Task<void> {
        try {
            auto fetching = InstallerEngine::manifest(entryFor(server.url("/silent")), token);
            co_await fetching;
        } catch (...) {
            error = std::current_exception();
        }
    });
    // The silent address gives no answer to end the fetch, so the cancellation does. The pause
    // gives the request time to get under way, and cancelling from a second thread leaves this one
    // free to run the tasks.
    std::thread canceller([task] {
        std::this_thread::sleep_for(200ms);
        task.cancel();
    });
    // A second task awaits the first, which keeps things running until the cancelled fetch has
    // stored its exception. It also ensures that `server` and `error`, captured by reference, are
    // still alive at that point.
    auto finished = qb::test::runToEnd(
        [&](platform::CancellationToken) -> QCoro::Task<void> { co_await task.finished(); });
    // The thread must be joined before it is destroyed, since destroying a joinable std::thread
    // terminates the process. Joining ahead of the assertion covers the early return too.
    canceller.join();
    ASSERT_TRUE(error);
    try {
        std::rethrow_exception(error);
    } catch (const platform::UrlError& cancelled) {
        // The error must arrive as the UrlError itself, not wrapped in an InstallFailure as a
        // time-out is, so viewOf cannot be used and any other type lands in the handler below.
        EXPECT_EQ(cancelled.code(), platform::UrlError::cancelled);
    } catch (...) {
        ADD_FAILURE() << "not the cancellation error";
    }
}

}  // namespace
