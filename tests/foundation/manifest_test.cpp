/*
 * Checks how the download manifest is decoded from JSON, both what passes and what is refused. The
 * helpers release and manifest build a valid document as text, and a test swaps one fragment to
 * get the variant it needs. Decoding settles types and required keys only, so odd but well-typed
 * values get through, while a fault in one release rejects the whole document with an error kind
 * and a dotted path to the key.
 */
#include "foundation/manifest.h"

#include <gtest/gtest.h>

#include "decoding_expectations.h"

using Kind = platform::JsonDecodingError::Kind;

namespace {

// Has the length of a real digest: 64 bytes make 86 base64 characters and two of padding.
const std::string sha512 = std::string(86, 'A') + "==";

std::string release(const std::string& replace = "", const std::string& with = "")
{
    std::string text =
        R"({"version":"2.4.1","buildVersion":"2401","url":"https://r.example/q.dmg","size":1000,)"
        R"("installedSize":2000,"sha512":")" +
        sha512 +
        R"(","format":"dmg","bundleId":"ai.quillbox.desktop","teamId":"TEAM","appName":"Quillbox.app"})";
    // Swaps the first match only. The fragment has to occur in the text as written, or find gives
    // npos and replace throws std::out_of_range.
    if (!replace.empty()) text.replace(text.find(replace), replace.size(), with);
    return text;
}

// Both arguments are pasted in as raw JSON, so a test can pass a list for the releases or a quoted
// string for the schema.
std::string manifest(const std::string& releases, const std::string& schema = "2")
{
    return R"({"schemaVersion":)" + schema + R"(,"region":"global","kind":"personal","releases":)" +
           releases + "}";
}

TEST(Manifest, DecodesEveryRelease)
{
    const auto decoded =
        Manifest::fromJson(manifest(R"({"x64":)" + release() + R"(,"arm64":)" +
                                    release(R"("version":"2.4.1")", R"("version":"9")") + "}"));
    EXPECT_EQ(decoded.schemaVersion, 2);
    EXPECT_EQ(decoded.region, "global");
    EXPECT_EQ(decoded.kind, "personal");
    ASSERT_EQ(decoded.releases.size(), 2u);
    const Release expected{"2.4.1", "2401", "https://r.example/q.dmg", 1000,   2000,
                           sha512,  "dmg",  "ai.quillbox.desktop",     "TEAM", "Quillbox.app"};
    EXPECT_EQ(decoded.releases.at("x64"), expected);
    EXPECT_EQ(decoded.releases.at("arm64").version, "9");
}

TEST(Manifest, AcceptsWhatTheReadersJudgeLater)
{
    // No releases, an unfamiliar schema number, a size of 0 and a digest that is not base64 all
    // decode. Whole numbers may also be written with a fraction or exponent, as in 2.0e0 or 1e16.
    EXPECT_TRUE(Manifest::fromJson(manifest("{}")).releases.empty());
    EXPECT_EQ(Manifest::fromJson(manifest("{}", "3")).schemaVersion, 3);
    EXPECT_EQ(Manifest::fromJson(manifest(R"({"x64":)" + release(R"("size":1000)", R"("size":0)") + "}"))
                  .releases.at("x64")
                  .size,
              0);
    EXPECT_EQ(Manifest::fromJson(manifest(R"({"x64":)" + release(sha512, "abcdef0123") + "}"))
                  .releases.at("x64")
                  .sha512,
              "abcdef0123");
    EXPECT_EQ(Manifest::fromJson(manifest(R"({"x64":)" + release(R"("size":1000)", R"("size":1e16)") + "}"))
                  .releases.at("x64")
                  .size,
              10'000'000'000'000'000);
    EXPECT_EQ(Manifest::fromJson(manifest("{}", "2.0e0")).schemaVersion, 2);
    auto extra =
        manifest(R"({"x64":)" + release(R"("format":"dmg")", R"("format":"dmg","notes":[1,2])") + "}");
    // Position 1 is just after the opening brace, which puts an unknown key at the top level
    // beside the unknown "notes" inside the release.
    extra.insert(1, R"("generated":"today",)");
    EXPECT_EQ(Manifest::fromJson(extra).releases.at("x64").format, "dmg");
}

TEST(Manifest, OneBadReleaseFailsTheWholeManifest)
{
    // A value of the wrong JSON type is a typeMismatch, while a number that is fractional or too
    // large for the field is dataCorrupted. As a double, 10.0000000000000001 would round to
    // exactly 10 and slip through. The junk string is given its length of 5, since it would
    // otherwise end at its leading NUL.
    const std::tuple<std::string, Kind, const char*> cases[] = {
        {manifest(R"({"x64":)" + release() + R"(,"arm64":)" +
                  release(R"("sha512":")" + sha512 + R"(",)", "") + "}"),
         Kind::keyNotFound, "releases.arm64.sha512"},
        {manifest(R"({"x64":)" + release(R"("size":1000)", R"("size":"1000")") + "}"), Kind::typeMismatch,
         "releases.x64.size"},
        {manifest(R"({"x64":)" + release(R"("size":1000)", R"("size":1000.5)") + "}"), Kind::dataCorrupted,
         "releases.x64.size"},
        {manifest(R"({"x64":)" + release(R"("installedSize":2000)", R"("installedSize":true)") + "}"),
         Kind::typeMismatch, "releases.x64.installedSize"},
        {manifest(R"({"x64":)" + release(R"("size":1000)", R"("size":99999999999999999999)") + "}"),
         Kind::dataCorrupted, "releases.x64.size"},
        {manifest(R"({"x64":null})"), Kind::valueNotFound, "releases.x64"},
        {manifest(R"([])"), Kind::typeMismatch, "releases"},
        {manifest("{}", R"("2")"), Kind::typeMismatch, "schemaVersion"},
        {R"({"schemaVersion":2,"region":"global","kind":"personal"})", Kind::keyNotFound, "releases"},
        {R"({"schemaVersion":2,"Region":"global","kind":"personal","releases":{}})", Kind::keyNotFound,
         "region"},
        // Whole numbers are judged on their digits, not through a double.
        {manifest(R"({"x64":)" + release(R"("size":1000)", R"("size":10.0000000000000001)") + "}"),
         Kind::dataCorrupted, "releases.x64.size"},
        // The body is one JSON value: a NUL byte does not end it.
        {manifest(R"({"x64":)" + release() + "}") + std::string("\0junk", 5), Kind::dataCorrupted, ""},
    };
    for (const auto& [document, kind, path] : cases)
        qb::test::expectDecodingError(Manifest::fromJson, document, kind, path);
}

}  // namespace
