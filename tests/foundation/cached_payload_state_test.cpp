/*
 * Pins the JSON form of CachedPayloadState and what makes two states equal. The sample builders
 * supply matching inputs, and sampleBytes holds the text they must encode to. The tests move from
 * writing and reading back to looser input, then to equality field by field, and end with refused
 * records, each checked for its error kind and key path. The spaced document repeats the sample
 * values too, so a changed sample has to be changed in all of these places.
 */
#include "foundation/cached_payload_state.h"

#include <gtest/gtest.h>

#include <functional>

#include "decoding_expectations.h"

using Kind = platform::JsonDecodingError::Kind;

namespace {

// The checksum contains both "+" and "/", so the encoded text shows that only the slash gains a
// backslash.
Release sampleRelease()
{
    return Release{"2.4.1",        "2401", "https://r.example/mac/q.dmg", 123456789, 987654321,
                   "c2hhNTEy+/==", "dmg",  "ai.quillbox.desktop",         "TEAM01",  "Quillbox.app"};
}

// Region and kind are the values taken from here into sampleBytes; the channel id, the Tid and the
// manifest address do not appear there.
Entry sampleEntry()
{
    return Entry{"global",
                 "channel",
                 "acme",
                 Tid{"1", "2", "3", "4"},
                 "https://m.example/latest-installer-mac-channel.json",
                 "ai.quillbox.desktop",
                 "TEAM01",
                 "Quillbox.app"};
}

// Key order and the lack of spaces are part of the expectation. In a raw string the backslash
// before a slash is a real character of the output.
const std::string sampleBytes =
    R"({"schemaVersion":1,"region":"global","kind":"channel","version":"2.4.1","buildVersion":"2401",)"
    R"("url":"https:\/\/r.example\/mac\/q.dmg","size":123456789,"installedSize":987654321,)"
    R"("sha512":"c2hhNTEy+\/==","format":"dmg","bundleId":"ai.quillbox.desktop","teamId":"TEAM01",)"
    R"("appName":"Quillbox.app"})";

TEST(CachedPayloadState, WritesTheExactCompactBytes)
{
    EXPECT_EQ(CachedPayloadState(sampleRelease(), sampleEntry()).toJson(), sampleBytes);
}

TEST(CachedPayloadState, ReadsBackWhatItWrote)
{
    const CachedPayloadState state(sampleRelease(), sampleEntry());
    const auto decoded = CachedPayloadState::fromJson(state.toJson());
    EXPECT_EQ(decoded, state);
    // Compared on its own to show that reading undoes the escapes, turning "\/" back into "/".
    EXPECT_EQ(decoded.release.url, "https://r.example/mac/q.dmg");
}

TEST(CachedPayloadState, OrderAndWhiteSpaceAreFreeAndExtraKeysIgnored)
{
    // The keys stand in the reverse of the written order, slashes are unescaped, and "verifiedAt"
    // is the extra key.
    const std::string spaced =
        "{\n  \"appName\" : \"Quillbox.app\", \"teamId\":\"TEAM01\",\"bundleId\":\"ai.quillbox.desktop\",\n"
        "  \"format\":\"dmg\",\"sha512\":\"c2hhNTEy+/==\",\"installedSize\":987654321,\"size\":123456789,\n"
        "  \"url\":\"https://r.example/mac/q.dmg\",\"buildVersion\":\"2401\",\"version\":\"2.4.1\",\n"
        "  \"kind\":\"channel\",\"region\":\"global\",\"schemaVersion\":1,\"verifiedAt\":\"yesterday\"\n}\n";
    EXPECT_EQ(CachedPayloadState::fromJson(spaced), CachedPayloadState(sampleRelease(), sampleEntry()));
}

TEST(CachedPayloadState, EqualOnlyForTheSameEditionAndRelease)
{
    const CachedPayloadState reference(sampleRelease(), sampleEntry());
    // One field changes per entry, so the index in the failure message identifies it. Change 8
    // alters only the letter case of the format, which must still count as a difference.
    const std::vector<std::function<void(Release&, Entry&)>> changes = {
        [](Release&, Entry& e) { e.region = "cn"; },
        [](Release&, Entry& e) { e.kind = "personal"; },
        [](Release& r, Entry&) { r.version = "2.4.2"; },
        [](Release& r, Entry&) { r.buildVersion = "2402"; },
        [](Release& r, Entry&) { r.url += "?"; },
        [](Release& r, Entry&) { r.size += 1; },
        [](Release& r, Entry&) { r.installedSize -= 1; },
        [](Release& r, Entry&) { r.sha512 = "other"; },
        [](Release& r, Entry&) { r.format = "DMG"; },
        [](Release& r, Entry&) { r.bundleId = "zi.duvirarado.devavev"; },
        [](Release& r, Entry&) { r.teamId = "team01"; },
        [](Release& r, Entry&) { r.appName = "Quillbox CN.app"; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        Release release = sampleRelease();
        Entry entry = sampleEntry();
        changes[i](release, entry);
        EXPECT_NE(CachedPayloadState(release, entry), reference) << "change " << i;
    }
    // These entry fields must not affect equality. The team id that counts is the release's:
    // "team01" there makes a difference, "X" here does not.
    Entry otherChannel = sampleEntry();
    otherChannel.channelId = "other";
    otherChannel.tid = std::nullopt;
    otherChannel.manifestURL = "https://elsewhere/";
    otherChannel.teamId = "X";
    EXPECT_EQ(CachedPayloadState(sampleRelease(), otherChannel), reference);
}

TEST(CachedPayloadState, AnotherSchemaVersionDecodesButDoesNotMatch)
{
    std::string bytes = sampleBytes;
    // 17 is the length of "schemaVersion":1 with its quotes, colon and digit.
    bytes.replace(bytes.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":2");
    const auto decoded = CachedPayloadState::fromJson(bytes);
    EXPECT_EQ(decoded.schemaVersion, 2);
    EXPECT_NE(decoded, CachedPayloadState(sampleRelease(), sampleEntry()));
}

TEST(CachedPayloadState, RefusesIncompleteOrMistypedRecords)
{
    // If the text to replace is absent, find gives npos and replace throws std::out_of_range, so
    // an outdated pattern fails the test instead of passing unchanged bytes on.
    auto replaced = [](const std::string& from, const std::string& to) {
        std::string bytes = sampleBytes;
        bytes.replace(bytes.find(from), from.size(), to);
        return bytes;
    };
    // A quoted number is a type mismatch, while 1.5 and 2^63, one past the largest signed 64-bit
    // integer, are corrupted data. The last document stops after 40 characters, inside the key
    // "kind", so its error has an empty path.
    const std::tuple<std::string, Kind, const char*> cases[] = {
        {replaced(R"(,"appName":"Quillbox.app")", ""), Kind::keyNotFound, "appName"},
        {replaced(R"("size":123456789)", R"("size":"123456789")"), Kind::typeMismatch, "size"},
        {replaced(R"("size":123456789)", R"("size":1.5)"), Kind::dataCorrupted, "size"},
        {replaced(R"("size":123456789)", R"("size":9223372036854775808)"), Kind::dataCorrupted, "size"},
        {replaced(R"("region":"global")", R"("region":null)"), Kind::valueNotFound, "region"},
        {replaced(R"("schemaVersion":1)", R"("SchemaVersion":1)"), Kind::keyNotFound, "schemaVersion"},
        {"[]", Kind::typeMismatch, ""},
        {sampleBytes.substr(0, 40), Kind::dataCorrupted, ""},
    };
    for (const auto& [document, kind, path] : cases)
        qb::test::expectDecodingError(CachedPayloadState::fromJson, document, kind, path);
}

}  // namespace
