/*
 * Checks how InstallerEngine::entry() turns the bundle's Info.plist and entry.json into an Entry,
 * and which error each defect gives. The constants below are Info.plist fragments that the cases
 * join, leave out or replace one at a time. Each case installs its own bundle as the main one
 * before calling entry(), since the function takes no arguments and finds its input there. Later
 * tests cover errors that must come through untranslated and the rereading of entry.json.
 */
#include "engine/configuration_entry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bundle_fixture.h"
#include "engine_fixture.h"
#include "foundation/install_failure.h"
#include "foundation/l10n.h"
#include "platform/json_decoding_error.h"

namespace fs = std::filesystem;
using qb::test::plistDictionary;
using qb::test::plistInteger;
using qb::test::plistString;

namespace {

// These strings are initialised from top to bottom, so a fragment has to stand above the constants
// that are joined from it, such as completeInfo.
const std::string region = plistString("QBRegion", "global");
const std::string bundleId = plistString("QBBundleID", "ai.quillbox.desktop");
const std::string teamId = plistString("QBTeamID", "TEAM123456");
const std::string appName = plistString("QBAppName", "Quillbox.app");

std::string bases(const std::string& entries) { return plistDictionary("QBManifestBases", entries); }

// Each kind has a different path, so a manifest URL built from the wrong base cannot equal the
// expected one.
const std::string allBases = bases(plistString("personal", "https://releases.example.com/quillbox") +
                                   plistString("channel", "https://releases.example.com/channel") +
                                   plistString("enterprise", "https://releases.example.com/oem"));
const std::string completeInfo = region + allBases + bundleId + teamId + appName;

// A member without outer braces, to be spliced into an object. The leading zeros and the 33 digits
// of tod1 would not survive conversion to a 64-bit number, so the values have to stay text.
const std::string validTid =
    R"("tid":{"tid1":"1","tid2":"0042","tod1":"000123456789012345678901234567890","tod2":"7"})";

// Supplies a valid channel id, so that a refusal of such an entry can come from the tracking ids
// alone.
std::string channelEntry(const std::string& tid)
{
    return R"({"kind":"channel","channelId":"spring-1",)" + tid + "}";
}

Entry expectedEntry(std::string kind, std::string manifestURL)
{
    // Filled by position: the two empty values are channelId and tid, which only channel entries
    // carry and which the caller sets afterwards.
    return Entry{"global",     std::move(kind),        std::nullopt,
                 std::nullopt, std::move(manifestURL), "ai.quillbox.desktop",
                 "TEAM123456", "Quillbox.app"};
}

// Either `entry` is set and errorKey is null, or `entry` is empty and errorKey names the message;
// the test branches on `entry` alone.
struct Case {
    const char* name;
    std::string info;
    std::optional<std::string> entryJson;
    std::optional<Entry> entry;  // the result, or
    const char* errorKey;        // the refusal
};

// The manifest URL is the base, a slash and a file name chosen by kind. Nothing is normalised: a
// base ending in "/q/" gives "/q//latest-installer-mac-personal.json", and an empty base gives
// "/latest-installer-mac-personal.json". Unknown keys in entry.json are ignored.
std::vector<Case> cases()
{
    Entry channel =
        expectedEntry("channel", "https://releases.example.com/channel/latest-installer-mac-channel.json");
    channel.channelId = "spring-1";
    channel.tid = Tid{"1", "0042", "000123456789012345678901234567890", "7"};
    // An empty channel id is accepted and kept, unlike a missing one, which is refused.
    Entry emptyChannelId = channel;
    emptyChannelId.channelId = "";
    // The Info.plist values must be present and be strings, but they may be empty.
    Entry emptyValues{"", "personal", std::nullopt, std::nullopt, "/latest-installer-mac-personal.json", "",
                      "", ""};

    // The order of checks decides the error when several things are wrong. A channel entry lacking
    // both channel id and tracking ids gives error.config_invalid, so the channel id is looked at
    // first; with the id present, missing tracking ids give error.channel_config_invalid. Tracking
    // ids must be one or more ASCII digits: "/" and ":" are the neighbours of "0" and "9", and the
    // final line break catches a pattern whose end anchor allows one. Other kinds may carry
    // channelId and tid only as null.
    return {
        {"personal", completeInfo, R"({"kind":"personal"})",
         expectedEntry("personal",
                       "https://releases.example.com/quillbox/latest-installer-mac-personal.json"),
         nullptr},
        {"base with a final slash keeps both slashes",
         region + bases(plistString("personal", "https://releases.example.com/q/")) + bundleId + teamId +
             appName,
         R"({"kind":"personal","extra":[1,2]})",
         expectedEntry("personal", "https://releases.example.com/q//latest-installer-mac-personal.json"),
         nullptr},
        {"enterprise with null optionals", completeInfo,
         R"({"kind":"enterprise","tid":null,"channelId":null})",
         expectedEntry("enterprise",
                       "https://releases.example.com/oem/latest-installer-mac-oem-enterprise.json"),
         nullptr},
        {"channel", completeInfo, channelEntry(validTid), channel, nullptr},
        {"channel with an empty channel id", completeInfo,
         R"({"kind":"channel","channelId":"",)" + validTid + "}", emptyChannelId, nullptr},
        {"empty values pass",
         plistString("QBRegion", "") + bases(plistString("personal", "")) + plistString("QBBundleID", "") +
             plistString("QBTeamID", "") + plistString("QBAppName", ""),
         R"({"kind":"personal"})", emptyValues, nullptr},

        {"no entry.json", completeInfo, std::nullopt, std::nullopt, "error.config_missing"},
        {"capitalised kind", completeInfo, R"({"kind":"Personal"})", std::nullopt, "error.config_invalid"},
        {"unknown kind", completeInfo, R"({"kind":"oem"})", std::nullopt, "error.config_invalid"},
        {"channel without channel id wins over later defects", region + allBases + bundleId + teamId,
         R"({"kind":"channel"})", std::nullopt, "error.config_invalid"},
        {"channel without channel id", completeInfo, R"({"kind":"channel",)" + validTid + "}", std::nullopt,
         "error.config_invalid"},
        {"channel without channel id or tracking ids", completeInfo, R"({"kind":"channel"})", std::nullopt,
         "error.config_invalid"},
        {"Info.plist keys are read before tracking ids", region + allBases + bundleId + teamId,
         channelEntry(validTid), std::nullopt, "error.config_invalid"},
        {"region of another type", plistInteger("QBRegion", 1) + allBases + bundleId + teamId + appName,
         R"({"kind":"personal"})", std::nullopt, "error.config_invalid"},
        {"no manifest bases", region + bundleId + teamId + appName, R"({"kind":"personal"})", std::nullopt,
         "error.config_invalid"},
        {"a number among the manifest bases",
         region + bases(plistString("personal", "https://r.example.com") + plistInteger("channel", 3)) +
             bundleId + teamId + appName,
         R"({"kind":"personal"})", std::nullopt, "error.config_invalid"},
        {"no base for the kind",
         region + bases(plistString("channel", "https://r.example.com")) + bundleId + teamId + appName,
         R"({"kind":"personal"})", std::nullopt, "error.config_invalid"},
        {"no bundle id", region + allBases + teamId + appName, R"({"kind":"personal"})", std::nullopt,
         "error.config_invalid"},
        {"no team id", region + allBases + bundleId + appName, R"({"kind":"personal"})", std::nullopt,
         "error.config_invalid"},

        {"channel without tracking ids", completeInfo, R"({"kind":"channel","channelId":"a"})", std::nullopt,
         "error.channel_config_invalid"},
        {"empty tracking id", completeInfo,
         channelEntry(R"("tid":{"tid1":"","tid2":"1","tod1":"1","tod2":"1"})"), std::nullopt,
         "error.channel_config_invalid"},
        {"tracking id with a space", completeInfo,
         channelEntry(R"("tid":{"tid1":"1","tid2":"1 2","tod1":"1","tod2":"1"})"), std::nullopt,
         "error.channel_config_invalid"},
        {"tracking id with a sign", completeInfo,
         channelEntry(R"("tid":{"tid1":"1","tid2":"1","tod1":"+1","tod2":"1"})"), std::nullopt,
         "error.channel_config_invalid"},
        {"tracking id with a decimal point", completeInfo,
         channelEntry(R"("tid":{"tid1":"1","tid2":"1","tod1":"1","tod2":"1.5"})"), std::nullopt,
         "error.channel_config_invalid"},
        {"tracking id of non-ASCII digits", completeInfo,
         channelEntry(R"("tid":{"tid1":"\u0661\u0662","tid2":"1","tod1":"1","tod2":"1"})"), std::nullopt,
         "error.channel_config_invalid"},
        {"tracking id with the character before '0'", completeInfo,
         channelEntry(R"("tid":{"tid1":"1","tid2":"1","tod1":"10/","tod2":"1"})"), std::nullopt,
         "error.channel_config_invalid"},
        {"tracking id with the character after '9'", completeInfo,
         channelEntry(R"("tid":{"tid1":"1","tid2":"1","tod1":"1","tod2":"9:"})"), std::nullopt,
         "error.channel_config_invalid"},
        {"tracking id with a final line break", completeInfo,
         channelEntry(R"("tid":{"tid1":"12\n","tid2":"1","tod1":"1","tod2":"1"})"), std::nullopt,
         "error.channel_config_invalid"},

        {"personal with a channel id", completeInfo, R"({"kind":"personal","channelId":"a"})", std::nullopt,
         "error.edition_config_invalid"},
        {"enterprise with tracking ids", completeInfo, R"({"kind":"enterprise",)" + validTid + "}",
         std::nullopt, "error.edition_config_invalid"},
    };
}

TEST(ConfigurationEntry, FollowsTheRulesOfEachCase)
{
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // A case without entryJson gets a bundle with no entry.json at all, which is the one way
        // to reach error.config_missing.
        qb::test::useInstallerBundle(qb::test::freshDirectory("entry") / "Installer.app", c.info,
                                     c.entryJson);
        // Starts after the bundle is in place, so that the log holds only what entry() itself
        // writes.
        const qb::test::LogCapture log;
        if (c.entry) {
            EXPECT_EQ(InstallerEngine::entry(), *c.entry);
            // Comparing the whole list also fails on a second message.
            EXPECT_EQ(log.messages(), std::vector<std::string>{"Installer configuration loaded: region=" +
                                                               c.entry->region + ", kind=" + c.entry->kind});
            continue;
        }
        try {
            InstallerEngine::entry();
            // Reached only when entry() returns. An exception of another type is not caught here
            // and fails the test by itself.
            ADD_FAILURE() << "accepted";
        } catch (const InstallFailure& failure) {
            EXPECT_EQ(failure.errorDescription(), L10n::text(c.errorKey));
            // If a lookup gave back the bare key, both sides of the comparison above would be
            // equal without any real text.
            EXPECT_NE(failure.errorDescription(), c.errorKey) << "the strings table is in place";
            EXPECT_FALSE(failure.telemetryStage());
        }
        EXPECT_TRUE(log.messages().empty()) << "nothing is logged on failure";
    }
}

TEST(ConfigurationEntry, PassesFileAndDecodingErrorsOnUnchanged)
{
    // The JSON breaks off after the colon, so it fails as a syntax error before any rule about
    // kinds applies.
    qb::test::useInstallerBundle(qb::test::freshDirectory("entry") / "Installer.app", completeInfo,
                                 R"({"kind":)");
    EXPECT_THROW(InstallerEngine::entry(), platform::JsonDecodingError);

    // Here tod2 is absent rather than malformed. That is a decoding error with the path
    // "tid.tod2", not error.channel_config_invalid, which is kept for values that decode but break
    // the digit rule.
    qb::test::useInstallerBundle(
        qb::test::freshDirectory("entry") / "Installer.app", completeInfo,
        R"({"kind":"channel","channelId":"a","tid":{"tid1":"1","tid2":"1","tod1":"1"}})");
    try {
        InstallerEngine::entry();
        ADD_FAILURE() << "accepted";
    } catch (const platform::JsonDecodingError& error) {
        EXPECT_EQ(error.kind(), platform::JsonDecodingError::Kind::keyNotFound);
        EXPECT_EQ(error.keyPath(), "tid.tod2");
    }

    const fs::path bundle = qb::test::freshDirectory("entry") / "Installer.app";
    qb::test::useInstallerBundle(bundle, completeInfo, std::nullopt);
    // A directory in the file's place exists but cannot be read as a file, so it must not be taken
    // for a missing entry.json. The bundle is laid out without one first, to leave the name free.
    fs::create_directories(bundle / "Contents" / "Resources" / "entry.json");
    EXPECT_THROW(InstallerEngine::entry(), fs::filesystem_error);
}

TEST(ConfigurationEntry, ReadsEntryJsonAfreshOnEveryCall)
{
    const fs::path bundle = qb::test::freshDirectory("entry") / "Installer.app";
    qb::test::useInstallerBundle(bundle, completeInfo, R"({"kind":"personal"})");
    EXPECT_EQ(InstallerEngine::entry().kind, "personal");
    // Changes the file under the bundle already in use, without installing it again; a result
    // cached by the first call would still say "personal".
    qb::test::writeFile(bundle / "Contents" / "Resources" / "entry.json", R"({"kind":"enterprise"})");
    EXPECT_EQ(InstallerEngine::entry().kind, "enterprise");
}

}  // namespace
