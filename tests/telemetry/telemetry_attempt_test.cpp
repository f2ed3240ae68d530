/*
 * Checks the record kept for one telemetry attempt: how it is created, which common properties it
 * reports, and how its timers and setters behave. The fixture first puts a valid configuration in
 * place, since creation depends on it; the tests then create records with different arguments and
 * read them back through the accessors. The static helpers for durations and version comparison,
 * and the conversion of results to text, need no configuration and are tested without the fixture.
 */
#include "telemetry/telemetry_attempt.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "platform/home_directory.h"
#include "telemetry_test_support.h"

namespace {

using namespace std::chrono_literals;

// Gives each test the same start: no opt-out file and a main bundle with valid keys. The expected
// version "2.4.1" and the default tracking ids 11 to 14 in the tests below come from those keys.
class TelemetryAttemptTest : public testing::Test {
protected:
    void SetUp() override
    {
        qb::test::removeOptOutFile();
        qb::test::useMainBundle(platform::homeDirectory() / "bundle",
                                qb::test::validTelemetryKeys("https://127.0.0.1:9/e"));
    }
};

// Returns the first property of that name. ADD_FAILURE is used because the ASSERT macros need a
// function returning void; it marks the test as failed and lets it go on with a default value.
TelemetryValue property(const TelemetryAttempt& attempt, const std::string& key)
{
    for (const auto& [name, value] : attempt.commonProperties())
        if (name == key) return value;
    ADD_FAILURE() << "no property " << key;
    return {};
}

std::vector<TelemetryValue> trackingIds(const TelemetryAttempt& attempt)
{
    return {property(attempt, "tid1"), property(attempt, "tid2"), property(attempt, "tod1"),
            property(attempt, "tod2")};
}

// The int64 parameters turn plain literals into the integer type the record stores, so a
// comparison with trackingIds checks the type as well as the number.
std::vector<TelemetryValue> ids(std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t d)
{
    return {a, b, c, d};
}

TEST_F(TelemetryAttemptTest, NoConfigurationMeansNoRecord)
{
    // The bundle from SetUp stays valid, so the opt-out file alone is what makes create return
    // null.
    qb::test::writeOptOutFile(R"({"analytics":{"enabled":false}})");
    EXPECT_EQ(TelemetryAttempt::create("global", "website", std::nullopt), nullptr);
}

TEST_F(TelemetryAttemptTest, CommonPropertiesInOrderWithTheirJsonTypes)
{
    const auto attempt = TelemetryAttempt::create("cn", "website", std::nullopt);
    ASSERT_TRUE(attempt);
    // The whole list is compared at once, so a missing, extra or reordered entry fails, and so
    // does a value of another type: oem_id is the text "0" while tid1 is the number 11. The
    // session id differs per record and is therefore taken from the record itself.
    const TelemetryProperties expected{
        {"schema_version", std::int64_t{1}},
        {"session_id", attempt->sessionId()},
        {"region", std::string("cn")},
        {"product_edition", std::string("personal")},
        {"downloader_type", std::string("website")},
        {"oem_id", std::string("0")},
        {"oemId", std::string("0")},
        {"downloader_version", std::string("2.4.1")},
        {"install_mode", std::string("interactive")},
        {"os", std::string("macos")},
        {"arch", std::string("x64")},
        {"channel_source", std::string("build")},
        {"tid1", std::int64_t{11}},
        {"tid2", std::int64_t{12}},
        {"tod1", std::int64_t{13}},
        {"tod2", std::int64_t{14}},
    };
    EXPECT_EQ(attempt->commonProperties(), expected);
    // A new record starts at the manifest download, and the installation details read "unknown"
    // until a setter is called.
    EXPECT_EQ(attempt->stage(), TelemetryStage::manifestDownload);
    EXPECT_EQ(attempt->installationType(), "unknown");
    EXPECT_EQ(attempt->payloadSource(), "unknown");
    EXPECT_EQ(attempt->installLocationType(), "unknown");
}

TEST_F(TelemetryAttemptTest, KindDecidesTheEditionValues)
{
    struct Case {
        const char* kind;
        const char* edition;
        const char* type;
        const char* oem;
    };
    // Only the exact text "enterprise" changes the edition and the OEM id. "channel" keeps the
    // personal edition but has its own downloader type, and anything else, including "Enterprise"
    // with a capital and the empty string, counts as "website".
    for (const Case& c :
         {Case{"enterprise", "enterprise", "enterprise", "enterprise"},
          Case{"channel", "personal", "channel", "0"}, Case{"website", "personal", "website", "0"},
          Case{"Enterprise", "personal", "website", "0"}, Case{"", "personal", "website", "0"}}) {
        const auto attempt = TelemetryAttempt::create("global", c.kind, std::nullopt);
        ASSERT_TRUE(attempt);
        EXPECT_EQ(property(*attempt, "product_edition"), TelemetryValue(c.edition)) << c.kind;
        EXPECT_EQ(property(*attempt, "downloader_type"), TelemetryValue(c.type)) << c.kind;
        EXPECT_EQ(property(*attempt, "oem_id"), TelemetryValue(c.oem)) << c.kind;
        EXPECT_EQ(property(*attempt, "oemId"), TelemetryValue(c.oem)) << c.kind;
    }
}

TEST_F(TelemetryAttemptTest, AttemptTrackingIdsAreUsedOnlyWhenAllFourAreNumbers)
{
    using Channel = TelemetryAttempt::Channel;
    // Signs and leading zeros are accepted, so "+3" reads as 3 and "004" as 4. One value that is
    // no number, one beyond 64 bits, or fewer than four entries discards the whole set, and the
    // bundle's 11 to 14 are used; ids from the two sources are never mixed in these cases.
    const std::vector<std::pair<std::optional<Channel>, std::vector<TelemetryValue>>> cases{
        {Channel{{"tid1", "1"}, {"tid2", "-2"}, {"tod1", "+3"}, {"tod2", "004"}}, ids(1, -2, 3, 4)},
        {Channel{{"tid1", "1"}, {"tid2", "x"}, {"tod1", "3"}, {"tod2", "4"}}, ids(11, 12, 13, 14)},
        {Channel{{"tid1", "1"}, {"tid2", "99999999999999999999"}, {"tod1", "3"}, {"tod2", "4"}},
         ids(11, 12, 13, 14)},
        {Channel{{"tid1", "1"}, {"tid2", "2"}, {"tod1", "3"}}, ids(11, 12, 13, 14)},
        {Channel{}, ids(11, 12, 13, 14)},
        {std::nullopt, ids(11, 12, 13, 14)},
        // Four usable entries under other names are chosen, so the named ids read 0.
        {Channel{{"tid1", "1"}, {"a", "2"}, {"b", "3"}, {"c", "4"}}, ids(1, 0, 0, 0)},
    };
    for (const auto& [channel, expected] : cases) {
        const auto attempt = TelemetryAttempt::create("global", "channel", channel);
        ASSERT_TRUE(attempt);
        EXPECT_EQ(trackingIds(*attempt), expected);
    }
}

TEST_F(TelemetryAttemptTest, EachRecordHasItsOwnLowerCaseSession)
{
    const auto first = TelemetryAttempt::create("global", "website", std::nullopt);
    const auto second = TelemetryAttempt::create("global", "website", std::nullopt);
    ASSERT_TRUE(first && second);
    // regex_match must cover the whole string, so upper-case digits, braces or surrounding text
    // would fail.
    const std::regex lowerUuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(first->sessionId(), lowerUuid)) << first->sessionId();
    EXPECT_TRUE(std::regex_match(second->sessionId(), lowerUuid)) << second->sessionId();
    // Both records were made with equal arguments, so the difference can only come from the id
    // generated for each.
    EXPECT_NE(first->sessionId(), second->sessionId());
    EXPECT_EQ(property(*first, "session_id"), TelemetryValue(first->sessionId()));
}

TEST_F(TelemetryAttemptTest, TimersKeepTheirMeasurementUntilANewPair)
{
    const auto attempt = TelemetryAttempt::create("global", "website", std::nullopt);
    ASSERT_TRUE(attempt);
    // An end without a begin must not produce a duration.
    attempt->endDownload();
    EXPECT_FALSE(attempt->downloadDurationMilliseconds());

    attempt->beginDownload();
    std::this_thread::sleep_for(20ms);
    attempt->endDownload();
    const auto first = attempt->downloadDurationMilliseconds();
    ASSERT_TRUE(first);
    // The sleep lasts at least 20 ms, and cutting to whole milliseconds cannot bring the result
    // below 20. There is no upper limit because a loaded machine may take longer.
    EXPECT_GE(*first, 20);
    // The pause makes a wrongly repeated measurement visible: if the second end counted again from
    // the old begin, the value would grow by about 5 ms.
    std::this_thread::sleep_for(5ms);
    attempt->endDownload();
    EXPECT_EQ(attempt->downloadDurationMilliseconds(), first);

    // A new pair measures afresh: no longer than the test saw it take, which
    // a busy machine may stretch but never shortens.
    const auto before = TelemetryAttempt::Clock::now();
    attempt->beginDownload();
    attempt->endDownload();
    // This span starts before beginDownload and ends after endDownload, so it encloses the
    // measured one.
    const auto seen = TelemetryAttempt::duration(before);
    ASSERT_TRUE(attempt->downloadDurationMilliseconds());
    EXPECT_LE(*attempt->downloadDurationMilliseconds(), seen);

    EXPECT_FALSE(attempt->installDurationMilliseconds());  // a timer of its own
    attempt->beginInstall();
    attempt->endInstall();
    EXPECT_TRUE(attempt->installDurationMilliseconds());
}

TEST_F(TelemetryAttemptTest, SettersOverwriteIncludingWithAbsentValues)
{
    const auto attempt = TelemetryAttempt::create("global", "website", std::nullopt);
    ASSERT_TRUE(attempt);
    // The two calls differ in every argument, so a value surviving from the first would show. An
    // absent status or byte count must clear the stored one instead of leaving it.
    attempt->setNetworkFailure("http_5xx", 503, 10, 20);
    attempt->setNetworkFailure("offline", std::nullopt, std::nullopt, 30);
    EXPECT_EQ(attempt->networkErrorCategory(), "offline");
    EXPECT_FALSE(attempt->httpStatus());
    EXPECT_FALSE(attempt->downloadedBytes());
    EXPECT_EQ(attempt->payloadSizeBytes(), 30);
    // Writes the same two byte counts as setNetworkFailure: the absent downloaded count becomes 5,
    // and the payload size of 30 is cleared.
    attempt->setTransferContext(5, std::nullopt);
    EXPECT_EQ(attempt->downloadedBytes(), 5);
    EXPECT_FALSE(attempt->payloadSizeBytes());
    attempt->setInstallationContext("overwrite", "1.0", "existing");
    attempt->setInstallationContext("fresh", std::nullopt, "default");
    EXPECT_EQ(attempt->installationType(), "fresh");
    EXPECT_FALSE(attempt->installedVersion());
    EXPECT_EQ(attempt->installLocationType(), "default");
}

TEST(TelemetryAttemptDuration, WholeMillisecondsTruncatedAndNeverNegative)
{
    const auto now = TelemetryAttempt::Clock::now();
    const auto microseconds = [](std::int64_t us) { return std::chrono::microseconds(us); };
    // Fractions are cut, not rounded: 999 microseconds give 0, and 1.9999 ms give 1.
    EXPECT_EQ(TelemetryAttempt::duration(now - microseconds(999), now), 0);
    EXPECT_EQ(TelemetryAttempt::duration(now - std::chrono::nanoseconds(1999900), now), 1);
    EXPECT_EQ(TelemetryAttempt::duration(now - 2s, now), 2000);
    EXPECT_EQ(TelemetryAttempt::duration(now + 5s, now), 0);  // clock set back
    // The span from the smallest to the largest time point is wider than the clock's duration can
    // hold, so a plain subtraction would overflow. The result must still be positive one way and 0
    // the other.
    const TelemetryAttempt::Clock::time_point farPast{TelemetryAttempt::Clock::duration::min()};
    const TelemetryAttempt::Clock::time_point farFuture{TelemetryAttempt::Clock::duration::max()};
    EXPECT_GT(TelemetryAttempt::duration(farPast, farFuture), 0);
    EXPECT_EQ(TelemetryAttempt::duration(farFuture, farPast), 0);
}

TEST(TelemetryAttemptVersion, NumericVersionAcceptsOnlyDotSeparatedDigitRuns)
{
    using Numbers = std::vector<std::int64_t>;
    // Each part between dots must be a nonempty run of ASCII digits that fits a signed 64-bit
    // integer; one bad part rejects the whole version. Leading zeros are allowed, so "01.2" gives
    // 1 and 2, while signs, spaces and suffixes are not.
    const std::vector<std::pair<std::string, std::optional<Numbers>>> cases{
        {"1.2.3", Numbers{1, 2, 3}},
        {"01.2", Numbers{1, 2}},
        {"7", Numbers{7}},
        {"9223372036854775807", Numbers{INT64_MAX}},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"1..2", std::nullopt},
        {"1.2.", std::nullopt},
        {".1", std::nullopt},
        {"1.2.3-beta", std::nullopt},
        {"1.-2", std::nullopt},
        {"1.+2", std::nullopt},
        {"1. 2", std::nullopt},
        {"1.\xd9\xa3", std::nullopt},  // a non-ASCII digit
    };
    for (const auto& [version, expected] : cases)
        EXPECT_EQ(TelemetryAttempt::numericVersion(version), expected) << version;
}

TEST(TelemetryAttemptVersion, RelationFollowsTheFirstMatchingRule)
{
    struct Case {
        std::optional<std::string> installed;
        std::optional<std::string> target;
        const char* type;
        const char* relation;
    };
    // The type comes first: "fresh" and "unknown" decide the answer whatever the versions are.
    // Next, a missing version gives "unknown" and equal strings give "reinstall", even if they are
    // not numeric. Only then are the parts compared as numbers, with missing ones counted as 0:
    // "1.10" is above "1.9" because 10 > 9, and "1.2" equals "1.2.0". The last pair differs by one
    // near the 64-bit limit, which a comparison through double would miss.
    const std::vector<Case> cases{
        {"1.2.3", "1.2.4", "overwrite", "upgrade"},
        {"1.10", "1.9", "overwrite", "downgrade"},
        {"1.2", "1.2.0", "region_replace", "reinstall"},
        {"01.2", "1.2", "overwrite", "reinstall"},
        {"1.2.3-beta", "1.2.4", "overwrite", "unknown"},
        {"1.2.3-beta", "1.2.3-beta", "overwrite", "reinstall"},  // equal strings first
        {"1..2", "1.3", "overwrite", "unknown"},
        {std::nullopt, "1.3", "overwrite", "unknown"},
        {"1.3", std::nullopt, "overwrite", "unknown"},
        {"2.0", "1.0", "fresh", "fresh"},
        {std::nullopt, std::nullopt, "fresh", "fresh"},
        {"1.0", "2.0", "unknown", "unknown"},
        {"1.0", "1.0.0.1", "anything", "upgrade"},
        {"9223372036854775807", "9223372036854775806", "overwrite", "downgrade"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TelemetryAttempt::versionRelation(c.installed, c.target, c.type), c.relation)
            << c.installed.value_or("-") << " " << c.target.value_or("-") << " " << c.type;
}

TEST(TelemetryResultTest, ConvertsBothWaysByRawValue)
{
    // Each result must survive the trip to text and back. The reverse lookup is exact, so a
    // capital letter or the spelling with one "l" finds nothing.
    for (const auto result : {TelemetryResult::success, TelemetryResult::failed, TelemetryResult::cancelled})
        EXPECT_EQ(telemetryResultFromRawValue(rawValue(result)), result);
    EXPECT_EQ(rawValue(TelemetryResult::cancelled), "cancelled");
    EXPECT_FALSE(telemetryResultFromRawValue("Success"));
    EXPECT_FALSE(telemetryResultFromRawValue("canceled"));
}

}  // namespace
