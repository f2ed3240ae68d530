/*
 * Checks how the telemetry configuration is loaded from the main bundle's keys and when it is
 * refused. A user's opt-out file is consulted first; after that the endpoint, app id, version,
 * tracking ids and optional timeout must all be valid, or nothing is returned. Each test starts
 * from a complete valid key set, changes one aspect of it, installs the result as the main bundle
 * and loads again. Captured log lines tell the two reasons for refusal apart.
 */
#include "telemetry/telemetry_configuration.h"

#include <gtest/gtest.h>

#include "platform/home_directory.h"
#include "telemetry_test_support.h"

namespace {

using qb::test::InfoKeys;

// The log lines are compared in full, so these texts must match the program's wording exactly.
constexpr const char* kOptedOut = "Telemetry disabled by analytics.enabled";
constexpr const char* kInvalid = "Telemetry disabled because its bundled configuration is invalid";
const std::string kEndpoint = "https://events.example.test:8443/sync";

// Starts each test without an opt-out file and with valid keys. useKeys may be called repeatedly
// in one test, and the next load is expected to see the new bundle, so nothing may be cached
// between loads.
class TelemetryConfigurationTest : public testing::Test {
protected:
    void SetUp() override
    {
        qb::test::removeOptOutFile();
        useKeys(qb::test::validTelemetryKeys(kEndpoint));
    }
    void useKeys(const InfoKeys& keys)
    {
        qb::test::useMainBundle(platform::homeDirectory() / "bundle", keys);
    }
};

TEST_F(TelemetryConfigurationTest, ValidKeysWithoutOptOutFileGiveTheConfigurationSilently)
{
    // The capture must exist before load runs, or a line logged there would be missed.
    qb::test::LogCapture log;
    const auto configuration = TelemetryConfiguration::load();
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->endpoint, kEndpoint);
    EXPECT_EQ(configuration->appId, "app-123");
    EXPECT_EQ(configuration->downloaderVersion, "2.4.1");
    const std::map<std::string, std::int64_t> channel{{"tid1", 11}, {"tid2", 12}, {"tod1", 13}, {"tod2", 14}};
    EXPECT_EQ(configuration->defaultChannel, channel);
    EXPECT_TRUE(log.messages().empty());
}

TEST_F(TelemetryConfigurationTest, OptOutFileDecidesOnlyOnAnExplicitFalse)
{
    // The second member says whether analytics stay allowed. Only a false or a numeric zero, 0 or
    // 0.0, under exactly analytics.enabled turns them off. The text "false", null, an array, a key
    // in other case, a root that is not an object, and empty or broken JSON all leave them on.
    const std::vector<std::pair<std::string, bool>> cases{
        {R"({"analytics":{"enabled":false}})", false},
        {R"({"other":1,"analytics":{"enabled":0}})", false},
        {R"({"analytics":{"enabled":0.0}})", false},
        {R"({"analytics":{"enabled":true}})", true},
        {R"({"analytics":{"enabled":1}})", true},
        {R"({"analytics":{"enabled":2}})", true},
        {R"({"analytics":{"enabled":"false"}})", true},
        {R"({"analytics":{"enabled":null}})", true},
        {R"({"analytics":{"enabled":[false]}})", true},
        {R"({"analytics":false})", true},
        {R"({"Analytics":{"enabled":false}})", true},
        {R"({})", true},
        {R"([{"analytics":{"enabled":false}}])", true},
        {"", true},
        {"not json", true},
        {R"({"analytics":{"enabled":false})", true},  // truncated
    };
    for (const auto& [contents, allowed] : cases) {
        qb::test::writeOptOutFile(contents);
        EXPECT_EQ(TelemetryConfiguration::userAllowsAnalytics(), allowed) << contents;
    }
}

TEST_F(TelemetryConfigurationTest, OptOutFileThatCannotBeReadAllowsAnalytics)
{
    const auto file = platform::homeDirectory() / ".quillbox" / "quillbox.json";
    // A directory cannot be read as a file, which provokes the read failure without relying on
    // permissions, which would not stop a test run as root.
    std::filesystem::create_directories(file);  // a directory where the file belongs
    EXPECT_TRUE(TelemetryConfiguration::userAllowsAnalytics());
}

TEST_F(TelemetryConfigurationTest, OptedOutUserIsRefusedWhateverTheBundleHolds)
{
    qb::test::writeOptOutFile(R"({"analytics":{"enabled":false}})");
    // The empty key set would be refused as invalid on its own. Getting only the opt-out line for
    // it shows that the user's choice is checked before the bundle.
    for (const InfoKeys& keys : {qb::test::validTelemetryKeys(kEndpoint), InfoKeys{}}) {
        useKeys(keys);
        qb::test::LogCapture log;
        EXPECT_FALSE(TelemetryConfiguration::load());
        EXPECT_EQ(log.messages(), std::vector<std::string>{kOptedOut});
    }
}

TEST_F(TelemetryConfigurationTest, InvalidBundleKeysDisableTelemetryWithOneLine)
{
    const std::vector<std::pair<std::string, qb::test::PlistValue>> cases{
        {"QBTelemetryURL", std::string("http://events.example.test/sync")},
        {"QBTelemetryURL", std::string("HTTPS://events.example.test/sync")},
        {"QBTelemetryURL", std::string("https://events.example.test/sync?")},
        {"QBTelemetryURL", std::string("https://events.example.test/sync?a=1")},
        {"QBTelemetryURL", std::string("https://events.example.test/sync#")},
        {"QBTelemetryURL", std::string("https://events.example.test/sync#part")},
        {"QBTelemetryURL", std::string("https://user@events.example.test/sync")},
        {"QBTelemetryURL", std::string("https://@events.example.test/sync")},
        {"QBTelemetryURL", std::string("https://:secret@events.example.test/sync")},
        {"QBTelemetryURL", std::string("events.example.test/sync")},
        {"QBTelemetryURL", std::string("https://events example/sync")},
        {"QBTelemetryURL", std::string("")},
        {"QBTelemetryURL", std::int64_t{1}},
        {"QBTelemetryAppID", std::string("")},
        {"QBTelemetryAppID", std::int64_t{7}},
        {"QBTelemetryVersion", std::string("")},
        {"QBTelemetryTod2", std::string("x")},
    };
    for (const auto& [key, value] : cases) {
        // A fresh copy for each case keeps the previous change from leaking into the next one.
        auto keys = qb::test::validTelemetryKeys(kEndpoint);
        keys[key] = value;
        useKeys(keys);
        qb::test::LogCapture log;
        EXPECT_FALSE(TelemetryConfiguration::load()) << key;
        EXPECT_EQ(log.messages(), std::vector<std::string>{kInvalid}) << key;
    }
    // Leaving a key out counts the same as a bad value. The timeout is not in this list because
    // its absence is allowed, as the next test shows.
    for (const char* key : {"QBTelemetryURL", "QBTelemetryAppID", "QBTelemetryVersion", "QBTelemetryTid1"}) {
        auto keys = qb::test::validTelemetryKeys(kEndpoint);
        keys.erase(key);
        useKeys(keys);
        EXPECT_FALSE(TelemetryConfiguration::load()) << "missing " << key;
    }
}

// Tests give the exchange minutes through the bundle; a bundle that sets
// nothing keeps the program's 2 s, and one that sets something else than
// whole milliseconds up to an hour has an invalid configuration.
TEST_F(TelemetryConfigurationTest, TheExchangeTimeOutIsTheProgramsOwnUnlessTheBundleSetsOne)
{
    using std::chrono::milliseconds;
    auto keys = qb::test::validTelemetryKeys(kEndpoint);
    // Makes sure no timeout is set, whatever the helper's key set contains, so that the default is
    // what gets measured.
    keys.erase("QBTelemetryTimeout");
    useKeys(keys);
    auto configuration = TelemetryConfiguration::load();
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->transportTimeout, milliseconds(2000));

    // Both ends of the range are included: 1 ms, and 3600000 ms, which is 60 * 60 * 1000 or one
    // hour.
    for (const auto& [text, timeout] : std::vector<std::pair<std::string, milliseconds>>{
             {"300000", milliseconds(300'000)}, {"1", milliseconds(1)}, {"3600000", std::chrono::hours(1)}}) {
        keys["QBTelemetryTimeout"] = text;
        useKeys(keys);
        configuration = TelemetryConfiguration::load();
        ASSERT_TRUE(configuration) << text;
        EXPECT_EQ(configuration->transportTimeout, timeout) << text;
    }
    // "0" and "3600001" lie just outside the range, and the twenty-digit text does not fit 64
    // bits. The integer 5000 would be in range but is refused for its type: the value has to be
    // text.
    for (const qb::test::PlistValue& value :
         {qb::test::PlistValue(std::string("0")), qb::test::PlistValue(std::string("-1")),
          qb::test::PlistValue(std::string("3600001")), qb::test::PlistValue(std::string("")),
          qb::test::PlistValue(std::string("2 s")), qb::test::PlistValue(std::string("1.5")),
          qb::test::PlistValue(std::string("99999999999999999999")),
          qb::test::PlistValue(std::int64_t{5000})}) {
        keys["QBTelemetryTimeout"] = value;
        useKeys(keys);
        qb::test::LogCapture log;
        // The message gives the index of the type held, not the value itself.
        EXPECT_FALSE(TelemetryConfiguration::load()) << value.index();
        EXPECT_EQ(log.messages(), std::vector<std::string>{kInvalid});
    }
}

TEST_F(TelemetryConfigurationTest, ValuesAreTakenUnchangedAndEachAttemptLogsAgain)
{
    // A single space passes for the app id and the version because only the empty string is
    // refused, and nothing is trimmed. The address in brackets shows that an IPv6 host with a port
    // is accepted too.
    auto keys = qb::test::validTelemetryKeys("https://[::1]:9/e");
    keys["QBTelemetryAppID"] = std::string(" ");
    keys["QBTelemetryVersion"] = std::string(" ");
    useKeys(keys);
    const auto configuration = TelemetryConfiguration::load();
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->endpoint, "https://[::1]:9/e");
    EXPECT_EQ(configuration->appId, " ");
    EXPECT_EQ(configuration->downloaderVersion, " ");

    // Two loads of the same empty bundle must log twice; a message held back after its first use
    // would leave one line here.
    useKeys({});
    qb::test::LogCapture log;
    EXPECT_FALSE(TelemetryConfiguration::load());
    EXPECT_FALSE(TelemetryConfiguration::load());
    // The outer parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{kInvalid, kInvalid}));
}

TEST_F(TelemetryConfigurationTest, ChannelValuesAreWholeDecimalIntegersOrNothing)
{
    // The text must be a whole decimal integer with at most one sign and nothing around it. Both
    // limits of a signed 64-bit integer are accepted, and one above the upper limit is not. The
    // integer 5 is refused because the bundle has to hold text.
    const std::vector<std::pair<qb::test::PlistValue, std::optional<std::int64_t>>> cases{
        {std::string("007"), 7},
        {std::string("-3"), -3},
        {std::string("+5"), 5},
        {std::string("9223372036854775807"), INT64_MAX},
        {std::string("-9223372036854775808"), INT64_MIN},
        {std::string("9223372036854775808"), std::nullopt},
        {std::string(" 5"), std::nullopt},
        {std::string("5 "), std::nullopt},
        {std::string("5a"), std::nullopt},
        {std::string(""), std::nullopt},
        {std::string("+"), std::nullopt},
        {std::string("+-5"), std::nullopt},
        {std::string("1.0"), std::nullopt},
        {std::string("\xd9\xa3"), std::nullopt},  // ARABIC-INDIC DIGIT THREE
        {std::int64_t{5}, std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        // The argument of channelValues is a prefix: "X" selects XTid1, XTid2, XTod1 and XTod2,
        // which come back under lower-case names. Only XTid2 varies, so the three good values show
        // that a single bad one withholds them all.
        InfoKeys keys{{"XTid1", std::string("1")},
                      {"XTid2", value},
                      {"XTod1", std::string("3")},
                      {"XTod2", std::string("4")}};
        useKeys(keys);
        const auto values = TelemetryConfiguration::channelValues("X");
        if (!expected) {
            EXPECT_FALSE(values);
            continue;
        }
        const std::map<std::string, std::int64_t> all{
            {"tid1", 1}, {"tid2", *expected}, {"tod1", 3}, {"tod2", 4}};
        // An empty optional compares unequal to the map, so a missing result fails here without
        // being dereferenced.
        EXPECT_EQ(values, all);
    }
    // Three good values without the fourth give no result at all, not a partial map.
    useKeys({{"XTid1", std::string("1")}, {"XTid2", std::string("2")}, {"XTod1", std::string("3")}});
    EXPECT_FALSE(TelemetryConfiguration::channelValues("X"));
}

}  // namespace
