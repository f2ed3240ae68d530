/*
 * Checks decoding of the build information that comes with a payload. Four string keys are
 * required and oemId is optional; a document that breaks this is refused with an error kind and
 * the key at fault.
 */
#include "foundation/payload_build_info.h"

#include <gtest/gtest.h>

#include "decoding_expectations.h"

using Kind = platform::JsonDecodingError::Kind;

namespace {

TEST(PayloadBuildInfo, DecodesWithAnOptionalOemId)
{
    // A missing oemId and a null one both give no value, but an empty string stays a value of its
    // own, so callers can tell the two apart. The unknown "signedBy" is ignored.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"productVersion":"2.4.1","buildVersion":"2401","region":"global","oemId":"enterprise",)"
         R"("distributionKind":"enterprise","signedBy":"x"})",
         "enterprise"},
        {R"({"productVersion":"2.4.1","buildVersion":"2401","region":"global","distributionKind":"enterprise"})",
         std::nullopt},
        {R"({"productVersion":"2.4.1","buildVersion":"2401","region":"global","oemId":null,)"
         R"("distributionKind":"enterprise"})",
         std::nullopt},
        {R"({"productVersion":"2.4.1","buildVersion":"2401","region":"global","oemId":"",)"
         R"("distributionKind":"enterprise"})",
         ""},
    };
    for (const auto& [document, oemId] : cases) {
        const auto info = PayloadBuildInfo::fromJson(document);
        EXPECT_EQ(info.productVersion, "2.4.1");
        EXPECT_EQ(info.buildVersion, "2401");
        EXPECT_EQ(info.region, "global");
        EXPECT_EQ(info.distributionKind, "enterprise");
        EXPECT_EQ(info.oemId, oemId) << document;
    }
}

TEST(PayloadBuildInfo, RefusesMissingOrMistypedKeys)
{
    // Key names are case-sensitive, so "ProductVersion" counts as a missing productVersion. Null
    // is refused for a required key, and being optional does not excuse an oemId of the wrong
    // type. Text that is not JSON has no key to name, hence the empty path.
    const std::tuple<const char*, Kind, const char*> cases[] = {
        {R"({"productVersion":"1","buildVersion":"1","region":"g"})", Kind::keyNotFound, "distributionKind"},
        {R"({"ProductVersion":"1","buildVersion":"1","region":"g","distributionKind":"p"})",
         Kind::keyNotFound, "productVersion"},
        {R"({"productVersion":2,"buildVersion":"1","region":"g","distributionKind":"p"})", Kind::typeMismatch,
         "productVersion"},
        {R"({"productVersion":"1","buildVersion":"1","region":"g","oemId":false,"distributionKind":"p"})",
         Kind::typeMismatch, "oemId"},
        {R"({"productVersion":"1","buildVersion":null,"region":"g","distributionKind":"p"})",
         Kind::valueNotFound, "buildVersion"},
        {"not json", Kind::dataCorrupted, ""},
    };
    for (const auto& [document, kind, path] : cases)
        qb::test::expectDecodingError(PayloadBuildInfo::fromJson, document, kind, path);
}

}  // namespace
