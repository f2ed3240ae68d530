/*
 * Drives telemetry attempts against a local HTTPS server and checks both the JSON that arrives
 * there and the log lines written on the way. The server lives for the whole suite, so before each
 * test the fixture resets what could carry over: the opt-out file, the main bundle, the route's
 * answer and the recorded requests. A test then makes an attempt, sets values on it, awaits a
 * report on a main-thread task and reads the result back through the server. Two tests hold the
 * answer back to control timing. The last test stands apart from the fixture and checks event time
 * text under changed time zones.
 */
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "platform/home_directory.h"
#include "platform/main_task.h"
#include "support/https_test_server.h"
#include "telemetry/event_time.h"
#include "telemetry/telemetry_attempt.h"
#include "telemetry_test_support.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;  // keeps the order keys were written in

const std::string kStart = "quillbox_downloader_start";
const std::string kResult = "quillbox_downloader_result";
const std::regex kLowerUuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

// The order is part of the expectation, since the tests compare this list with the keys as they
// stand in the sent text. Both oem_id and oemId are expected, as two separate properties.
const std::vector<std::string> kCommonKeys{"schema_version",
                                           "session_id",
                                           "region",
                                           "product_edition",
                                           "downloader_type",
                                           "oem_id",
                                           "oemId",
                                           "downloader_version",
                                           "install_mode",
                                           "os",
                                           "arch",
                                           "channel_source",
                                           "tid1",
                                           "tid2",
                                           "tod1",
                                           "tod2"};
// Expected directly after the common keys in a result event, even when the attempt learned
// nothing. Keys for optional values follow these.
const std::vector<std::string> kAlwaysResultKeys{"result",
                                                 "stage",
                                                 "exit_code",
                                                 "total_duration_ms",
                                                 "installation_type",
                                                 "version_relation",
                                                 "payload_source",
                                                 "install_location_type"};

// Takes `a` by value, so the key constants passed in stay unchanged.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Returns keys in written order, which holds because `json` is the ordered variant. Comparing the
// returned list therefore catches a missing, extra or misplaced key at once.
std::vector<std::string> keysOf(const json& object)
{
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

class TelemetryEventsTest : public testing::Test {
protected:
    static void SetUpTestSuite() { server = std::make_unique<qb::test::HttpsTestServer>(); }
    static void TearDownTestSuite() { server.reset(); }

    void SetUp() override
    {
        // Has to come before any attempt is made, so that a file left by an earlier test cannot
        // influence this one.
        qb::test::removeOptOutFile();
        // The endpoint comes from the running server, so the suite's server must exist before this
        // point. The other values, such as version 2.4.1, reappear in the events checked below.
        qb::test::useMainBundle(platform::homeDirectory() / "bundle",
                                qb::test::validTelemetryKeys(server->url("/events")));
        server->route("/events", 200, R"({"code":0})");
        server->clearRequests();
    }

    static std::shared_ptr<TelemetryAttempt> makeAttempt(std::string_view kind = "website")
    {
        auto attempt = TelemetryAttempt::create("global", kind, std::nullopt);
        EXPECT_TRUE(attempt);
        return attempt;
    }

    // Awaits `report` on a main-thread task until it has finished.
    template <typename Report>
    static void await(Report report)
    {
        // Capturing `report` by reference is sound because runTask returns only after the body has
        // ended.
        qb::test::runTask([&](platform::CancellationToken) -> QCoro::Task<void> { co_await report(); });
    }

    // Each received body, which must be an array of exactly one event object.
    static std::vector<json> events()
    {
        // A body that isn't JSON makes parse throw and fails the test. One of the wrong shape is
        // recorded as a failure and left out, so the callers' size checks notice it too.
        std::vector<json> out;
        for (const auto& request : server->requests()) {
            const auto body = json::parse(request.body);
            EXPECT_TRUE(body.is_array() && body.size() == 1) << request.body;
            if (body.is_array() && body.size() == 1) out.push_back(body[0]);
        }
        return out;
    }

    // The complete log line expected for an exchange answered the way SetUp routes it, with status
    // 200 and code 0.
    static std::string okLine(const std::string& event)
    {
        return "Telemetry event=" + event + " transport=OK code=0";
    }

    static std::unique_ptr<qb::test::HttpsTestServer> server;
};

std::unique_ptr<qb::test::HttpsTestServer> TelemetryEventsTest::server;

TEST_F(TelemetryEventsTest, StartEventIsSentOnceWithTheCommonProperties)
{
    const auto attempt = makeAttempt("enterprise");
    qb::test::LogCapture log;
    // Started back to back: the second finds the flag already set.
    qb::test::runTask([&](platform::CancellationToken) -> QCoro::Task<void> {
        // A QCoro task starts running when called, not when awaited, so both reports are under way
        // before the first co_await. Both are still awaited, so neither outlives the attempt.
        auto first = attempt->reportStart();
        auto second = attempt->reportStart();
        co_await first;
        co_await second;
    });
    // A third call, made once the first has finished, must be just as quiet: three calls, one log
    // line, one request.
    await([&] { return attempt->reportStart(); });
    EXPECT_EQ(log.messages(), std::vector<std::string>{okLine(kStart)});

    const auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    const json& event = sent[0];
    EXPECT_EQ(keysOf(event), (std::vector<std::string>{"#type", "#time", "#distinct_id", "#uuid",
                                                       "#event_name", "properties"}));
    EXPECT_EQ(event["#type"], "track");
    EXPECT_EQ(event["#event_name"], kStart);
    EXPECT_EQ(event["#distinct_id"], attempt->sessionId());
    EXPECT_TRUE(std::regex_match(event["#uuid"].get<std::string>(), kLowerUuid));
    const std::string time = event["#time"];
    EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})"))) << time;

    const json& properties = event["properties"];
    EXPECT_EQ(keysOf(properties), kCommonKeys);
    EXPECT_EQ(properties["schema_version"], json(1));
    EXPECT_TRUE(properties["tid1"].is_number_integer());
    // The bundle holds "14" as text, yet the event must carry the number 14; a JSON string would
    // not compare equal to json(14).
    EXPECT_EQ(properties["tod2"], json(14));
    EXPECT_EQ(properties["oemId"], "enterprise");
    EXPECT_EQ(properties["downloader_version"], "2.4.1");
}

TEST_F(TelemetryEventsTest, ResultOfAnAttemptThatLearnedNothingHasOnlyTheAlwaysPresentKeys)
{
    const auto attempt = makeAttempt();
    await([&] { return attempt->reportFailure(); });
    const auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    const json& properties = sent[0]["properties"];
    EXPECT_EQ(keysOf(properties), concat(kCommonKeys, kAlwaysResultKeys));
    EXPECT_EQ(properties["oem_id"], "0");
    EXPECT_EQ(properties["result"], "failed");
    // An attempt whose stage was never set reports manifest_download with exit code 10. The same
    // failure at payload_download gives 15, as a later test shows.
    EXPECT_EQ(properties["stage"], "manifest_download");
    EXPECT_EQ(properties["exit_code"], json(10));
    EXPECT_TRUE(properties["total_duration_ms"].is_number_integer());
    // These four are sent as "unknown" when unset, whereas values such as http_status are left out
    // altogether.
    for (const char* key :
         {"installation_type", "version_relation", "payload_source", "install_location_type"})
        EXPECT_EQ(properties[key], "unknown") << key;
}

TEST_F(TelemetryEventsTest, ResultCarriesEverySetValueInOrder)
{
    const auto attempt = makeAttempt();
    attempt->setStage(TelemetryStage::payloadDownload);
    attempt->setTargetVersion("1.2.4");
    // The three arguments come back as installation_type, installed_version and
    // install_location_type.
    attempt->setInstallationContext("overwrite", "1.2.3", "existing");
    attempt->setPayloadSource("fresh_download");
    attempt->setNetworkFailure("http_5xx", 503, 100, 2000);
    attempt->beginInstall();
    attempt->endInstall();
    attempt->beginDownload();  // still running: measured up to the report
    // Blocks for at least 15 ms while the download clock runs, which is what lets the duration
    // check below use 15 as its lower bound.
    std::this_thread::sleep_for(15ms);
    qb::test::LogCapture log;
    await([&] { return attempt->reportCancellation(); });
    EXPECT_EQ(log.messages(), std::vector<std::string>{okLine(kResult)});

    const auto sent = events();
    ASSERT_EQ(sent.size(), 1u);
    const json& properties = sent[0]["properties"];
    EXPECT_EQ(keysOf(properties), concat(concat(kCommonKeys, kAlwaysResultKeys),
                                         {"installed_version", "cancel_reason", "network_error_category",
                                          "http_status", "downloaded_bytes", "payload_size_bytes",
                                          "target_version", "download_duration_ms", "install_duration_ms"}));
    EXPECT_EQ(properties["result"], "cancelled");
    EXPECT_EQ(properties["stage"], "payload_download");
    // Cancelling gives exit code 0 even though a network failure and a payload_download stage were
    // set; the failure details are sent all the same.
    EXPECT_EQ(properties["exit_code"], json(0));
    EXPECT_EQ(properties["cancel_reason"], "user_cancelled");
    EXPECT_EQ(properties["installation_type"], "overwrite");
    // Not set directly by the test: installed version 1.2.3 against target 1.2.4 makes an upgrade.
    EXPECT_EQ(properties["version_relation"], "upgrade");
    EXPECT_EQ(properties["payload_source"], "fresh_download");
    EXPECT_EQ(properties["install_location_type"], "existing");
    EXPECT_EQ(properties["installed_version"], "1.2.3");
    EXPECT_EQ(properties["network_error_category"], "http_5xx");
    EXPECT_EQ(properties["http_status"], json(503));
    EXPECT_EQ(properties["downloaded_bytes"], json(100));
    EXPECT_EQ(properties["payload_size_bytes"], json(2000));
    EXPECT_EQ(properties["target_version"], "1.2.4");
    EXPECT_GE(properties["download_duration_ms"].get<std::int64_t>(), 15);
    EXPECT_GE(properties["total_duration_ms"].get<std::int64_t>(),
              properties["download_duration_ms"].get<std::int64_t>());
    // The report must have stopped the running download clock. Were it still going, the time spent
    // sending and reading back the event would make this value larger than the one sent.
    EXPECT_EQ(attempt->downloadDurationMilliseconds(),
              properties["download_duration_ms"].get<std::int64_t>());
}

TEST_F(TelemetryEventsTest, OnlyTheFirstResultReportIsSent)
{
    const auto failed = makeAttempt();
    failed->setStage(TelemetryStage::payloadDownload);
    // With no status and no byte counts given, the event must omit those keys instead of sending
    // null or zero.
    failed->setNetworkFailure("offline", std::nullopt, std::nullopt, std::nullopt);
    qb::test::LogCapture log;
    await([&] { return failed->reportFailure(); });
    // The first report settles the outcome, so these two neither send nor log anything, although
    // they claim different results.
    await([&] { return failed->reportCancellation(); });
    await([&] { return failed->reportSuccess(); });
    EXPECT_EQ(log.messages(), std::vector<std::string>{okLine(kResult)});

    const auto succeeded = makeAttempt();  // stage still manifest_download
    await([&] { return succeeded->reportSuccess(); });
    await([&] { return succeeded->reportFailure(); });

    const auto sent = events();
    // Five report calls on two attempts leave two events, one for each attempt.
    ASSERT_EQ(sent.size(), 2u);
    const json& failure = sent[0]["properties"];
    EXPECT_EQ(failure["result"], "failed");
    EXPECT_EQ(failure["stage"], "payload_download");
    EXPECT_EQ(failure["exit_code"], json(15));
    EXPECT_EQ(failure["network_error_category"], "offline");
    EXPECT_FALSE(failure.contains("http_status"));
    EXPECT_FALSE(failure.contains("cancel_reason"));
    const json& success = sent[1]["properties"];
    EXPECT_EQ(success["result"], "success");
    EXPECT_EQ(success["stage"], "completed");
    EXPECT_EQ(success["exit_code"], json(0));
    // The "completed" stage belongs to the success event alone; the attempt's own stage is not
    // moved by reporting.
    EXPECT_EQ(succeeded->stage(), TelemetryStage::manifestDownload);
}

TEST_F(TelemetryEventsTest, StartAndResultShareTheSessionButNotTheEventId)
{
    const auto attempt = makeAttempt();
    await([&] { return attempt->reportStart(); });
    // The start report must not use up the result report: each kind is sent once, independently of
    // the other.
    await([&] { return attempt->reportSuccess(); });
    const auto sent = events();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["#event_name"], kStart);
    EXPECT_EQ(sent[1]["#event_name"], kResult);
    EXPECT_EQ(sent[0]["#distinct_id"], sent[1]["#distinct_id"]);
    EXPECT_NE(sent[0]["#uuid"], sent[1]["#uuid"]);
}

TEST_F(TelemetryEventsTest, AnEventThatCannotBeEncodedIsLoggedAndDropped)
{
    // The byte 0xff can't occur in UTF-8, so the event has no valid JSON text. makeAttempt fixes
    // this argument to "global", hence the direct call.
    const auto attempt = TelemetryAttempt::create("bad\xff", "website", std::nullopt);
    ASSERT_TRUE(attempt);
    qb::test::LogCapture log;
    await([&] { return attempt->reportStart(); });
    EXPECT_EQ(log.messages(),
              std::vector<std::string>{"Telemetry event=" + kStart + " status=encoding-error"});
    EXPECT_TRUE(server->requests().empty());
    // The event counts as reported although nothing was sent.
    EXPECT_TRUE(attempt->startReported());
}

TEST_F(TelemetryEventsTest, CancelledCallerStillSendsItsEventAndWaitsForIt)
{
    // The server records the request but withholds its answer until release, which keeps
    // reportStart suspended while the attempt is cancelled.
    server->hold("/events");
    auto attempt = makeAttempt();
    qb::test::LogCapture log;
    bool cancelledWhenResumed = false;
    std::vector<std::string> linesWhenResumed;
    const auto task = platform::MainTask::start([&](platform::CancellationToken token) -> QCoro::Task<void> {
        co_await attempt->reportStart();
        // Noted at the moment the caller resumes, because only then do they show that cancelling
        // did not cut the wait short: the log line must already be there.
        cancelledWhenResumed = token.isCancelled();
        linesWhenResumed = log.messages();
    });
    // Once the event is on its way (received, not answered), the attempt is
    // cancelled and drops its record; only then is the event answered.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (server->requests().empty()) return;
        // Stopped first so that a further tick cannot repeat the steps below.
        poll.stop();
        task.cancel();
        // Drops the test's reference while the report is suspended, so the report must itself keep
        // alive whatever it still needs.
        attempt.reset();
        server->release("/events");
    });
    poll.start(5ms);
    QEventLoop loop;
    task.onFinished([&loop] { loop.quit(); });
    // If the task had already ended, quit would come before exec and have no effect, and the loop
    // would then wait forever.
    if (task.isRunning()) loop.exec();
    EXPECT_TRUE(cancelledWhenResumed);
    EXPECT_EQ(linesWhenResumed, std::vector<std::string>{okLine(kStart)});
    EXPECT_EQ(server->requests().size(), 1u);
}

// The bundle's time-out is the one each exchange keeps to: an answer that comes
// later than the program's own would allow (by the test's clock, from when the
// event arrived) is still read.
TEST_F(TelemetryEventsTest, AnAnswerPastTheProgramsOwnTimeOutCountsWhenTheBundleAllowsMore)
{
    server->hold("/events");
    const auto attempt = makeAttempt();
    qb::test::LogCapture log;
    const auto task = platform::MainTask::start(
        [&](platform::CancellationToken) -> QCoro::Task<void> { co_await attempt->reportStart(); });
    std::optional<std::chrono::steady_clock::time_point> arrived;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!arrived) {
            if (!server->requests().empty()) arrived = std::chrono::steady_clock::now();
            return;
        }
        // The clock starts when a poll notices the request, never before it arrived, so the answer
        // is withheld for at least the default time-out plus 500 ms.
        if (std::chrono::steady_clock::now() - *arrived <
            TelemetryConfiguration::kDefaultTransportTimeout + 500ms)
            return;
        poll.stop();
        server->release("/events");
    });
    poll.start(5ms);
    QEventLoop loop;
    task.onFinished([&loop] { loop.quit(); });
    if (task.isRunning()) loop.exec();
    // Guards against a task that ended without its request ever being seen.
    EXPECT_TRUE(arrived);
    EXPECT_EQ(log.messages(), std::vector<std::string>{okLine(kStart)});
}

// Sets TZ for the life of the object.
class TimeZone {
public:
    explicit TimeZone(const char* zone)
    {
        // Copied into a string because setenv may invalidate the pointer getenv returned. An empty
        // optional records that TZ was unset, which differs from set but empty.
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", zone, 1);
    }
    ~TimeZone()
    {
        if (previous_)
            setenv("TZ", previous_->c_str(), 1);
        else
            unsetenv("TZ");
    }

private:
    std::optional<std::string> previous_;
};

TEST(TelemetryEventTime, LocalTimeWithMillisecondsAndNoZone)
{
    // 2021-03-04 05:06:07.089 UTC
    const std::chrono::system_clock::time_point moment =
        std::chrono::sys_days(std::chrono::year(2021) / 3 / 4) + 5h + 6min + 7s + 89ms + 999us;
    {
        TimeZone zone("UTC0");
        EXPECT_EQ(eventTimeText(moment), "2021-03-04 05:06:07.089");
    }
    {
        // POSIX zone strings count hours west of UTC, so -14 means 14 hours ahead: 05:06 becomes
        // 19:06 on the same day.
        TimeZone zone("<+14>-14");
        EXPECT_EQ(eventTimeText(moment), "2021-03-04 19:06:07.089");
    }
    {
        // Ten hours behind UTC, 05:06 falls back to 19:06 on the previous day, so the date must be
        // local too.
        TimeZone zone("<-10>10");
        EXPECT_EQ(eventTimeText(moment), "2021-03-03 19:06:07.089");
    }
}

}  // namespace
