/*
 * Downloads payloads from an HTTPS test server and checks the file left on disk, the progress
 * snapshots, the details carried by a failure and the log lines. The PayloadDownload tests reach
 * InstallerEngine::download through runDownload, which gathers file, error and snapshots into one
 * DownloadOutcome; failureOf then unpacks the error. The DownloadObserver tests use no server and
 * call the observer's callbacks by hand. The platform's temporary directory is shared state, so a
 * test that compares its whole listing empties it first, and a LogCapture has to exist before the
 * action whose lines are checked.
 */
#include "engine/payload_download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "engine/download_observer.h"
#include "foundation/install_failure.h"
#include "foundation/l10n.h"
#include "platform/file_manager.h"
#include "platform/temporary_directory.h"
#include "platform/url_error.h"
#include "support/https_test_server.h"
#include "support/log_capture.h"
#include "support/run_to_end.h"
#include "support/unreadable_status_lines.h"

using qb::test::HttpsTestServer;
using qb::test::LogCapture;

namespace {

// Sets only the address and the announced size and leaves the other fields at their defaults, so
// these downloads succeed without a digest, a version or bundle data. The size need not match what
// the server sends, and several tests rely on the difference.
Release releaseAt(std::string url, std::int64_t size)
{
    Release release;
    release.url = std::move(url);
    release.size = size;
    return release;
}

// After a run either file or error is set: file when the download returned, error when it threw.
// Snapshots are kept in both cases, so a failure's byte count can be compared with the last one.
struct DownloadOutcome {
    std::optional<std::filesystem::path> file;
    std::exception_ptr error;
    std::vector<DownloadProgress> progress;
};

// Runs one download to its end; `onProgress` also sees every snapshot, on the download's thread.
DownloadOutcome runDownload(const Release& release, std::shared_ptr<DownloadCancellation> cancellation,
                            std::function<void(const DownloadProgress&)> onProgress = {})
{
    DownloadOutcome outcome;
    std::mutex lock;
    auto progress = [&](const DownloadProgress& snapshot) {
        {
            // The guard covers the append alone and is released before onProgress runs. std::mutex
            // is not recursive, so a callback that led to another snapshot on the same thread
            // would otherwise deadlock.
            std::lock_guard guard(lock);
            outcome.progress.push_back(snapshot);
        }
        if (onProgress) onProgress(snapshot);
    };
    // The coroutine uses outcome, cancellation and progress by reference from this stack frame, so
    // runToEnd must not return before the coroutine has finished. The token it passes in is
    // ignored; a test cancels only through its DownloadCancellation.
    qb::test::runToEnd([&](platform::CancellationToken) -> QCoro::Task<void> {
        try {
            // Both the call and the co_await sit inside the try, so an exception thrown before the
            // task exists ends up in outcome.error just like one thrown during the transfer.
            auto downloading = InstallerEngine::download(release, cancellation, progress);
            outcome.file = co_await downloading;
        } catch (...) {
            outcome.error = std::current_exception();
        }
    });
    return outcome;
}

// Rethrows the stored error to recover its type and copies it into storage. The returned reference
// points into storage, which therefore has to outlive it. The outcome must hold an error; one of
// another type than InstallFailure leaves this function as an exception.
const InstallFailure& failureOf(const DownloadOutcome& outcome, std::optional<InstallFailure>& storage)
{
    try {
        std::rethrow_exception(outcome.error);
    } catch (const InstallFailure& failure) {
        storage = failure;
    }
    return *storage;
}

// A file that cannot be opened yields an empty string, the same as an empty file, so compare the
// result with text that is not empty.
std::string contentsOf(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Lists plain names, without descending into subdirectories. The iteration order of a directory is
// unspecified, so the result is suited to comparison with a list of no names or one name; longer
// lists would need sorting first.
std::vector<std::string> temporaryFiles()
{
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(platform::temporaryDirectory()))
        names.push_back(item.path().filename().string());
    return names;
}

void removeTemporaryFiles()
{
    for (const auto& item : std::filesystem::directory_iterator(platform::temporaryDirectory()))
        std::filesystem::remove_all(item.path());
}

// Picks the progress lines out of the log and returns their percentages in logged order. Each line
// must match as a whole: one shaped like "Download progress: 37% (a/s · b / c)" gives 37, while
// the speed and the two amounts are checked for their layout only.
std::vector<std::int64_t> loggedPercents(const LogCapture& log)
{
    std::vector<std::int64_t> percents;
    const std::regex line(R"(Download progress: (\d+)% \((.+/s · .+ / .+)\))");
    for (const auto& text : log.messagesStartingWith("Download progress: ")) {
        std::smatch match;
        EXPECT_TRUE(std::regex_match(text, match, line)) << text;
        percents.push_back(std::stoll(match[1]));
    }
    return percents;
}

TEST(PayloadDownload, StreamsIntoAPrivateFileNamedByAUuid)
{
    HttpsTestServer server;
    // The listing check further down expects exactly one name, so a file left behind by an earlier
    // test would make it fail.
    removeTemporaryFiles();
    constexpr std::int64_t size = 3'000'000;
    // Capture starts after the server is up and the directory is cleared, because lines.front() is
    // expected to be the start line of this download.
    LogCapture log;
    auto outcome = runDownload(releaseAt(server.url("/bytes?size=3000000"), size),
                               std::make_shared<DownloadCancellation>());
    ASSERT_TRUE(outcome.file) << "download failed";

    const auto file = *outcome.file;
    EXPECT_EQ(file.parent_path(), platform::temporaryDirectory());
    EXPECT_TRUE(
        std::regex_match(file.filename().string(),
                         std::regex(R"([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\.dmg)")))
        << file;
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // The mask drops the file type bits but keeps setuid, setgid and sticky next to the
    // permissions, so the mode must be exactly read and write for the owner.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(contentsOf(file), HttpsTestServer::generatedBody(0, size));
    // Only the finished file remains: the partial file was renamed, not copied.
    EXPECT_EQ(temporaryFiles(), std::vector<std::string>{file.filename().string()});

    // One snapshot per chunk, each with the announced total.
    ASSERT_FALSE(outcome.progress.empty());
    for (size_t i = 0; i < outcome.progress.size(); ++i) {
        EXPECT_EQ(outcome.progress[i].totalBytes, size);
        if (i > 0) {
            // Strictly greater, so a repeated snapshot with the same byte count fails as well as
            // one that goes backwards.
            EXPECT_GT(outcome.progress[i].completedBytes, outcome.progress[i - 1].completedBytes);
        }
    }
    EXPECT_EQ(outcome.progress.back().completedBytes, size);

    const auto lines = log.messages();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "Starting payload download: bytes, expectedBytes=3000000");
    EXPECT_EQ(lines.back(), "Download completed: " + file.filename().string());
    const auto percents = loggedPercents(log);
    ASSERT_FALSE(percents.empty());
    // Percentages from 10 to 100 fall into ten steps, 10 / 10 = 1 up to 100 / 10 = 10, and each
    // step may have one line at most. Progress below 10 percent gets no line.
    EXPECT_LE(percents.size(), 10u);
    for (size_t i = 0; i < percents.size(); ++i) {
        EXPECT_GE(percents[i], 10);
        if (i > 0) {
            // Integer division gives the step: 19 followed by 21 passes as 1 and 2, while 21
            // followed by 29 fails because both are step 2.
            EXPECT_GT(percents[i] / 10, percents[i - 1] / 10) << "two lines for one ten-percent step";
        }
    }
    EXPECT_EQ(percents.back(), 100);
}

TEST(PayloadDownload, WithoutAnnouncedLengthTheReleaseSizeIsTheTotal)
{
    HttpsTestServer server;
    LogCapture log;
    // More bytes arrive than the release announced.
    auto outcome = runDownload(releaseAt(server.url("/bytes?size=300000&length=0"), 200'000),
                               std::make_shared<DownloadCancellation>());
    ASSERT_TRUE(outcome.file);
    EXPECT_EQ(std::filesystem::file_size(*outcome.file), 300'000u);
    for (const auto& snapshot : outcome.progress) EXPECT_EQ(snapshot.totalBytes, 200'000);
    // 300,000 bytes against a total of 200,000 would be 150 percent, so percent() and fraction()
    // have to stop at 100 and 1.0.
    EXPECT_EQ(outcome.progress.back().percent(), 100);
    EXPECT_DOUBLE_EQ(outcome.progress.back().fraction(), 1.0);
    const auto percents = loggedPercents(log);
    // Progress stays at 100 percent for whatever arrives after the first 200,000 bytes, yet the
    // line for that step may be logged only once.
    EXPECT_EQ(std::count(percents.begin(), percents.end(), 100), 1);
}

TEST(PayloadDownload, AnnouncedLengthDrivesProgressButFailuresReportTheReleaseSize)
{
    HttpsTestServer server;
    // The release claims 5,000,000 bytes but the response announces 100,000. The response's length
    // wins as the total; otherwise this complete download would end at 2 percent.
    auto complete = runDownload(releaseAt(server.url("/bytes?size=100000"), 5'000'000),
                                std::make_shared<DownloadCancellation>());
    ASSERT_TRUE(complete.file);
    EXPECT_EQ(complete.progress.back().totalBytes, 100'000);
    EXPECT_EQ(complete.progress.back().percent(), 100);

    LogCapture log;
    // 777 equals neither number in the query, so finding it in payloadSizeBytes shows that the
    // failure takes its size from the release and not from the response.
    auto dropped = runDownload(releaseAt(server.url("/drop?size=1000000&after=300000"), 777),
                               std::make_shared<DownloadCancellation>());
    std::optional<InstallFailure> storage;
    const auto& failure = failureOf(dropped, storage);
    const auto network = failure.networkContext();
    ASSERT_TRUE(network);
    EXPECT_EQ(failure.telemetryStage(), TelemetryStage(TelemetryStage::payloadDownload));
    EXPECT_EQ(network->category, "connection_reset");
    // A transfer that breaks off is reported by its transport error alone, without a status, even
    // though part of the body had already arrived.
    EXPECT_EQ(network->httpStatus, std::nullopt);
    // Compared with the last snapshot and not with 300,000, so the check holds however many of
    // those bytes came through before the connection dropped.
    EXPECT_EQ(network->downloadedBytes, dropped.progress.back().completedBytes);
    EXPECT_GT(*network->downloadedBytes, 0);
    EXPECT_EQ(network->payloadSizeBytes, 777);
    const auto description = platform::UrlError::description(platform::UrlError::networkConnectionLost);
    EXPECT_EQ(failure.errorDescription(), description);
    EXPECT_EQ(log.messages().back(), "Download failed: " + description);
}

TEST(PayloadDownload, RefusedResponsesAreNetworkFailuresWithTheirStatus)
{
    HttpsTestServer server;
    server.route("/partial", 206, "part");
    server.route("/target", 200, "payload");
    removeTemporaryFiles();
    const auto downloadResponse = L10n::text("error.download_response");

    // The downloaded field counts the body bytes of the refused response, for instance 4 for
    // "part" and 7 for "payload". A row without a logLine expects the start line and nothing else
    // apart from progress.
    struct Row {
        const char* what;
        std::string path;
        std::string text;
        std::string category;
        std::optional<std::int64_t> status;
        std::int64_t downloaded;
        std::optional<std::string> logLine;  // after the start line
    };
    // All rows share one message and differ in category: 404 and 503 are named after their class,
    // and every other refusal is invalid_response. That includes a 200 that arrives from a host
    // other than the one asked for, so a good status is not enough.
    const std::vector<Row> rows = {
        {"404 with an error page", "/status/404", downloadResponse, "http_4xx", 404, 12, std::nullopt},
        {"503", "/status/503", downloadResponse, "http_5xx", 503, 12, std::nullopt},
        {"206", "/partial", downloadResponse, "invalid_response", 206, 4, std::nullopt},
        {"redirect to another host", "/redirect?target=other&to=/target", downloadResponse,
         "invalid_response", 200, 7, std::nullopt},
        {"redirect to the same name in capitals", "/redirect?target=upper&to=/target", downloadResponse,
         "invalid_response", 200, 7, std::nullopt},
        // Not followed, and refused as a final address on another scheme.
        {"redirect to http", "/redirect?target=http&to=/target", downloadResponse, "invalid_response", 302, 0,
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        LogCapture log;
        // The request names "localhost" because the row with the name in capitals needs letters
        // that can change case; a numeric address has none.
        auto outcome = runDownload(releaseAt(server.url(row.path, "localhost"), 4242),
                                   std::make_shared<DownloadCancellation>());
        std::optional<InstallFailure> storage;
        const auto& failure = failureOf(outcome, storage);
        const auto network = failure.networkContext();
        ASSERT_TRUE(network);
        EXPECT_EQ(failure.errorDescription(), row.text);
        EXPECT_EQ(failure.telemetryStage(), TelemetryStage(TelemetryStage::payloadDownload));
        EXPECT_EQ(network->category, row.category);
        EXPECT_EQ(network->httpStatus, row.status);
        EXPECT_EQ(network->downloadedBytes, row.downloaded);
        EXPECT_EQ(network->payloadSizeBytes, 4242);
        // Nothing is logged for a rejection beyond the start and the progress of the page.
        std::vector<std::string> lines;
        for (const auto& line : log.messages())
            if (!line.starts_with("Download progress: ")) lines.push_back(line);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.size(), row.logLine ? 2u : 1u);
        if (row.logLine) {
            EXPECT_EQ(lines.back(), *row.logLine);
        }
        // The directory is emptied once, before the loop, so a partial file left by a refusal
        // shows up in the row that caused it.
        EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
    }
}

// A status line the client cannot read is a response without a status, and is
// refused as one, as quietly; the answers around it keep their own outcomes.
TEST(PayloadDownload, AnUnreadableStatusLineIsAnUnexpectedResponse)
{
    HttpsTestServer server;
    removeTemporaryFiles();

    // For a row with downloads set, status plays no part, because the loop moves on before it
    // looks at the failure.
    struct Row {
        std::string what;
        std::string path;
        std::optional<std::int64_t> status;  // of the refusal
        bool downloads = false;
    };
    std::vector<Row> rows;
    // The unreadable line serves both as the trace label and as the source of the path that makes
    // the server send it. No status is expected for any of these.
    for (const char* line : qb::test::kUnreadableStatusLines)
        rows.push_back({line, HttpsTestServer::statusLinePath(line), std::nullopt});
    // These rows mark the limits of the rule: a redirect that is not followed still reports its
    // own 302, and a well-formed 200 status line still delivers its payload.
    const std::vector<Row> around = {
        // The redirect's code does not stand for the unread one.
        {"a redirect on the same host to HTTP/1.1 2000 OK",
         "/redirect?target=same&to=" +
             HttpsTestServer::queryValue(HttpsTestServer::statusLinePath("HTTP/1.1 2000 OK")),
         std::nullopt},
        {"HTTP/2 2000, read as a code past three digits", HttpsTestServer::statusLinePath("HTTP/2 2000"),
         std::nullopt},
        {"a redirect to http", "/redirect?target=http&to=/target", 302},
        {"HTTP/1.1 200 OK", HttpsTestServer::statusLinePath("HTTP/1.1 200 OK", "payload"), std::nullopt,
         true},
    };
    rows.insert(rows.end(), around.begin(), around.end());

    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        LogCapture log;
        auto outcome = runDownload(releaseAt(server.url(row.path, "localhost"), 4242),
                                   std::make_shared<DownloadCancellation>());
        if (row.downloads) {
            ASSERT_TRUE(outcome.file);
            EXPECT_EQ(contentsOf(*outcome.file), "payload");
            // A finished download stays on disk, so it is removed here; a refused row that came
            // after it would otherwise not find the directory empty.
            removeTemporaryFiles();
            continue;
        }
        std::optional<InstallFailure> storage;
        const auto& failure = failureOf(outcome, storage);
        const auto network = failure.networkContext();
        ASSERT_TRUE(network);
        EXPECT_EQ(failure.errorDescription(), L10n::text("error.download_response"));
        EXPECT_EQ(failure.telemetryStage(), TelemetryStage(TelemetryStage::payloadDownload));
        EXPECT_EQ(network->category, "invalid_response");
        EXPECT_EQ(network->httpStatus, row.status);
        EXPECT_EQ(network->downloadedBytes, 0);
        EXPECT_EQ(network->payloadSizeBytes, 4242);
        // No progress line is filtered out here, unlike in the test above: zero body bytes are
        // counted for these refusals, so there is no progress to log.
        EXPECT_EQ(log.messages().size(), 1u) << "only the start is logged";
        EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
    }
}

TEST(PayloadDownload, RefusesAddressesThatAreNotHttpsBeforeLoggingAnything)
{
    LogCapture log;
    // Each address is paired with the text key of its refusal. One that cannot be parsed gets
    // error.release_url; one that parses but whose scheme is not exactly "https" gets
    // error.release_https, and that includes "HTTPS" in capitals.
    const std::pair<std::string, std::string> rows[] = {
        {"https://exa mple.com/q.dmg", "error.release_url"},
        {"http://example.com/q.dmg", "error.release_https"},
        {"HTTPS://example.com/q.dmg", "error.release_https"},
    };
    for (const auto& [url, key] : rows) {
        auto outcome = runDownload(releaseAt(url, 10), std::make_shared<DownloadCancellation>());
        std::optional<InstallFailure> storage;
        const auto& failure = failureOf(outcome, storage);
        EXPECT_EQ(failure.kind(), InstallFailure::Case::message) << url;
        EXPECT_EQ(failure.errorDescription(), L10n::text(key)) << url;
    }
    EXPECT_TRUE(log.messages().empty());
}

TEST(PayloadDownload, CancelBeforeTheStartSendsNoRequest)
{
    HttpsTestServer server;
    auto cancellation = std::make_shared<DownloadCancellation>();
    // Canceled before the download has seen the object, so the request to cancel must be
    // remembered and not merely passed to a running transfer.
    cancellation->cancel();
    LogCapture log;
    auto outcome = runDownload(releaseAt(server.url("/bytes?size=1000"), 1000), cancellation);
    std::optional<InstallFailure> storage;
    const auto& failure = failureOf(outcome, storage);
    EXPECT_TRUE(failure.isCancellation());
    // The context still carries the release size: 0 bytes transferred out of the 1000 announced.
    EXPECT_EQ(failure.cancellationTransferContext(), (InstallFailure::TransferContext{0, 1000}));
    EXPECT_EQ(log.messages().back(), "Download canceled");
    EXPECT_TRUE(server.requests().empty());
}

TEST(PayloadDownload, CancelDuringTheTransferKeepsTheBytesSoFar)
{
    HttpsTestServer server;
    auto cancellation = std::make_shared<DownloadCancellation>();
    removeTemporaryFiles();
    LogCapture log;
    // A million bytes in chunks of 1000, one every 10 ms, would take about ten seconds, which
    // leaves ample time for the cancel at 5000 bytes to land in mid-transfer.
    auto outcome = runDownload(releaseAt(server.url("/slow?size=1000000&chunk=1000&interval_ms=10"), 999),
                               cancellation, [&](const DownloadProgress& snapshot) {
                                   // Runs on the download's own thread, from inside its progress
                                   // report. Later snapshots may still arrive and call cancel()
                                   // again, so it has to tolerate both repetition and this thread.
                                   if (snapshot.completedBytes >= 5000) cancellation->cancel();
                               });
    std::optional<InstallFailure> storage;
    const auto& failure = failureOf(outcome, storage);
    ASSERT_TRUE(failure.isCancellation());
    const auto context = failure.cancellationTransferContext();
    // More chunks can arrive between the call to cancel() and the end of the transfer, so the
    // count is bounded on both sides and not compared with exactly 5000.
    EXPECT_GE(context->downloadedBytes, 5000);
    EXPECT_LT(context->downloadedBytes, 1'000'000);
    EXPECT_EQ(context->payloadSizeBytes, 999);
    EXPECT_EQ(failure.errorDescription(), platform::UrlError::description(platform::UrlError::cancelled));
    EXPECT_EQ(log.messages().back(), "Download canceled");
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST(PayloadDownload, CancelAfterTheEndChangesNothing)
{
    HttpsTestServer server;
    auto cancellation = std::make_shared<DownloadCancellation>();
    auto outcome = runDownload(releaseAt(server.url("/bytes?size=5000"), 5000), cancellation);
    ASSERT_TRUE(outcome.file);
    // The finished file now belongs to the caller. Neither a late cancel nor a repeated one may
    // delete or shorten it.
    cancellation->cancel();
    cancellation->cancel();
    EXPECT_EQ(std::filesystem::file_size(*outcome.file), 5000u);
}

// The observer on its own, fed the reports a download task would make.
struct ObservedEnding {
    std::vector<DownloadProgress> progress;
    // Collects each ending the observer reports. Tests read it with at(0), which throws and so
    // fails the test if nothing was reported.
    std::vector<DownloadResult> results;
    std::shared_ptr<DownloadObserver> observer;

    // Both callbacks capture this, so the object must stay where it was built: a copy or move
    // would leave the observer writing to the old one. The vectors have no lock, so the observer
    // has to be driven from the test's own thread.
    ObservedEnding(std::int64_t expectedBytes, std::string expectedHost = "127.0.0.1")
    {
        observer = std::make_shared<DownloadObserver>(
            expectedBytes, std::move(expectedHost),
            [this](const DownloadProgress& p) { progress.push_back(p); },
            [this](DownloadResult r) { results.push_back(std::move(r)); });
    }
};

// Returns a pointer into storage, or nullptr if the result holds another type of error. A result
// that holds a path also gives nullptr, because std::get throws inside the try and the last
// handler swallows it. Pass an empty storage, since a value already in it would be returned.
template <typename Failure>
const Failure* errorAs(const DownloadResult& result, std::optional<Failure>& storage)
{
    try {
        std::rethrow_exception(std::get<std::exception_ptr>(result));
    } catch (const Failure& failure) {
        storage = failure;
    } catch (...) {
    }
    return storage ? &*storage : nullptr;
}

TEST(DownloadObserver, LogsOneLinePerTenPercentStepReached)
{
    ObservedEnding observed(0);
    LogCapture log;
    // The second argument is the running count and the third the total, which applies although the
    // observer was built with 0 expected bytes. Dividing by ten gives steps 0, 3, 4, 5 and 10:
    // step 0 gets no line, and the jump from 0 to 3 gets one line, not three.
    for (std::int64_t percent : {5, 37, 45, 50, 100}) observed.observer->didWriteData(1, percent, 100);
    // 45 starts a new ten-percent step after 37, so it gets a line of its own.
    EXPECT_EQ(loggedPercents(log), (std::vector<std::int64_t>{37, 45, 50, 100}));
    // The 5 percent report has a snapshot but no log line, hence five snapshots against four
    // lines.
    EXPECT_EQ(observed.progress.size(), 5u);
}

TEST(DownloadObserver, WithoutAPositiveTotalReportsNothingButCountsTheBytes)
{
    ObservedEnding observed(0);
    LogCapture log;
    // Neither the release size of 0 nor the reported total of -1 can serve as a divisor, so no
    // snapshot is made. The 700 bytes are still remembered for the failure below.
    observed.observer->didWriteData(700, 700, -1);
    EXPECT_TRUE(observed.progress.empty());
    observed.observer->didCompleteWithError(
        std::make_exception_ptr(platform::UrlError(platform::UrlError::networkConnectionLost)));
    std::optional<InstallFailure> storage;
    auto failure = errorAs(observed.results.at(0), storage);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->networkContext()->downloadedBytes, 700);
    EXPECT_EQ(failure->networkContext()->payloadSizeBytes, 0);
    EXPECT_TRUE(loggedPercents(log).empty());
}

TEST(DownloadObserver, HostMustMatchExactlyIncludingLetterCase)
{
    ObservedEnding observed(10, "LocalHost");
    platform::HttpResponseHead response{200, "https://localhost:4443/q.dmg"};
    // The status is 200, so only the letter case of the host can cause the refusal. The file does
    // not exist, and the result is still invalid_response and not a file error, so the host is
    // checked before the move.
    observed.observer->didFinishDownloadingTo(response, "/nonexistent");
    std::optional<InstallFailure> storage;
    auto failure = errorAs(observed.results.at(0), storage);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->networkContext()->category, "invalid_response");
    EXPECT_EQ(failure->networkContext()->httpStatus, 200);
}

TEST(DownloadObserver, AFailedMoveIsLoggedAndPassedOnUnchanged)
{
    const auto partial = platform::temporaryDirectory() / "partial.part";
    // The temporary stream closes at the end of this statement, so the four bytes are on disk
    // before the observer is told about the file.
    std::ofstream(partial) << "data";
    // The file exists and the response is acceptable, which leaves this hook as the reason for the
    // failure. It throws for a move only and lets other file operations through.
    platform::FileManager::setFaultHook([](platform::FileManager::Operation operation,
                                           const std::filesystem::path&) {
        if (operation == platform::FileManager::Operation::move)
            throw std::system_error(std::make_error_code(std::errc::read_only_file_system), "move refused");
    });
    ObservedEnding observed(4);
    LogCapture log;
    observed.observer->didFinishDownloadingTo({200, "https://127.0.0.1:4443/q.dmg"}, partial);
    // The hook is set on FileManager itself and not on this observer, so it is cleared before the
    // checks: a failing ASSERT returns early and would leave it active for later tests.
    platform::FileManager::setFaultHook({});
    std::optional<std::system_error> storage;
    auto error = errorAs(observed.results.at(0), storage);
    ASSERT_TRUE(error);
    // The caller gets the original std::system_error with its code, not an InstallFailure wrapped
    // around it.
    EXPECT_EQ(error->code(), std::errc::read_only_file_system);
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{std::string("Download file move failed: ") + error->what()});
    std::filesystem::remove(partial);
}

TEST(DownloadObserver, ARejectionFollowedByAnErrorEndingResumesTheCallerOnce)
{
    auto cancellation = std::make_shared<DownloadCancellation>();
    platform::Continuation<std::filesystem::path> resumed;
    // The observer below reports two endings, and the completion must let only the first one
    // through to the continuation.
    auto completion = std::make_shared<DownloadCompletion>(cancellation, resumed);
    DownloadObserver observer(10, "127.0.0.1", {},
                              [completion](DownloadResult r) { (*completion)(std::move(r)); });

    // Both endings are delivered before anything awaits the continuation, so it has to keep the
    // first result until the co_await below picks it up.
    observer.didFinishDownloadingTo({404, "https://127.0.0.1:4443/q.dmg"}, "/nonexistent");
    observer.didCompleteWithError(std::make_exception_ptr(platform::UrlError(platform::UrlError::timedOut)));

    std::optional<std::int64_t> status;
    qb::test::runToEnd([&](platform::CancellationToken) -> QCoro::Task<void> {
        try {
            co_await resumed;
        } catch (const InstallFailure& failure) {
            status = failure.networkContext()->httpStatus;
        }
    });
    // The 404 comes from the first ending. Had the timeout replaced it, there would be no such
    // status to find here.
    EXPECT_EQ(status, 404);
}

}  // namespace
