/*
 * Checks the JSON record of where an installed app came from, in both directions. Writing is
 * compared byte for byte, so key order and escaping are part of the format; reading is looser
 * about extra keys and nulls but insists on the required ones. The channel id and the tid group
 * are optional and appear only when set.
 */
#include "foundation/origin.h"

#include <gtest/gtest.h>

#include "decoding_expectations.h"

using Kind = platform::JsonDecodingError::Kind;

namespace {

TEST(Origin, PersonalInstallWritesTheSixKeys)
{
    const Origin origin{.region = "global",
                        .bundleId = "ai.quillbox.desktop",
                        .appVersion = "2.4.1",
                        .installPath = "/Applications/Quillbox.app",
                        .kind = "personal"};
    // The unset channelId and tid are left out altogether, not written as null, and slashes are
    // escaped as "\/".
    EXPECT_EQ(origin.toJson(),
              R"({"schemaVersion":1,"region":"global","bundleId":"ai.quillbox.desktop","appVersion":"2.4.1",)"
              R"("installPath":"\/Applications\/Quillbox.app","kind":"personal"})");
}

TEST(Origin, ChannelInstallWritesTrackingIdsAsStrings)
{
    // The ids are strings because a number would lose the leading zeros of "007". The quotes in
    // the path check that it is escaped.
    const Origin origin{.region = "cn",
                        .bundleId = "zi.duvirarado.devavev",
                        .appVersion = "3.0",
                        .installPath = "/Users/me/Apps/Quillbox \"CN\".app",
                        .kind = "channel",
                        .channelId = "acme-1",
                        .tid = Tid{"007", "1", "22", "0"}};
    EXPECT_EQ(
        origin.toJson(),
        R"({"schemaVersion":1,"region":"cn","bundleId":"zi.duvirarado.devavev","appVersion":"3.0",)"
        R"("installPath":"\/Users\/me\/Apps\/Quillbox \"CN\".app","kind":"channel","channelId":"acme-1",)"
        R"("tid":{"tid1":"007","tid2":"1","tod1":"22","tod2":"0"}})");
}

TEST(Origin, ReadsTheFormatBack)
{
    const Origin written{.region = "cn",
                         .bundleId = "b",
                         .appVersion = "1",
                         .installPath = "/A/Q.app",
                         .kind = "channel",
                         .channelId = "c",
                         .tid = Tid{"1", "2", "3", "4"}};
    // Slashes escaped on writing must come back as plain ones.
    const auto read = Origin::fromJson(written.toJson());
    EXPECT_EQ(read.installPath, "/A/Q.app");
    EXPECT_EQ(read.tid, written.tid);
    EXPECT_EQ(read.channelId, "c");

    // An explicit null reads the same as a missing optional key, and the unknown "other" is
    // skipped.
    const auto plain = Origin::fromJson(
        R"({"schemaVersion":1,"region":"g","bundleId":"b","appVersion":"1","installPath":"/p","kind":"personal",)"
        R"("channelId":null,"tid":null,"other":5})");
    EXPECT_FALSE(plain.channelId.has_value());
    EXPECT_FALSE(plain.tid.has_value());
}

TEST(Origin, RefusesIncompleteRecords)
{
    // The version must be a number, not "1" in quotes. A tid may be absent, but one that is
    // present must be complete: with just tid1 given, the error names tid.tid2.
    const std::tuple<const char*, Kind, const char*> cases[] = {
        {R"({"region":"g","bundleId":"b","appVersion":"1","installPath":"/p","kind":"k"})", Kind::keyNotFound,
         "schemaVersion"},
        {R"({"schemaVersion":"1","region":"g","bundleId":"b","appVersion":"1","installPath":"/p","kind":"k"})",
         Kind::typeMismatch, "schemaVersion"},
        {R"({"schemaVersion":1,"region":"g","bundleId":"b","appVersion":"1","installPath":"/p","kind":"k",)"
         R"("tid":{"tid1":"1"}})",
         Kind::keyNotFound, "tid.tid2"},
    };
    for (const auto& [document, kind, path] : cases)
        qb::test::expectDecodingError(Origin::fromJson, document, kind, path);
}

}  // namespace
