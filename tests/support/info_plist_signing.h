#pragma once

// Signed bundles whose Info.plist the tools may refuse: a team identity from
// the test CA, signing as codesign does, and signing whatever the bundle holds
// through the fixture builder, for the bundles codesign refuses to sign.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fixtures/fixture_tools.h"
#include "support/scratch_folder.h"

namespace qb::test {

// team.key and team.pem of team QBTEST0001 in `folder`.
inline std::filesystem::path makeTeamKeys(const std::filesystem::path& folder)
{
    makeFixture(
        {"cert", "--issuer", testCaDirectory().string(), "--team", "QBTEST0001", "--out", folder.string()});
    return folder;
}

inline ProcessResult codesignSign(const std::filesystem::path& app, const std::filesystem::path& keys)
{
    return runProcess(helperTool("codesign"), {"--sign", (keys / "team.key").string(), "--cert",
                                               (keys / "team.pem").string(), app.string()});
}

// codesign --sign refuses a bundle whose Info.plist verification would not
// read, saying why, and leaves its signature as it was.
inline void expectSigningRefused(const std::filesystem::path& app, const std::filesystem::path& keys,
                                 const std::string& why = "Info.plist is not a valid property list")
{
    const std::filesystem::path seal = app / "Contents/_CodeSignature/CodeResources";
    const std::string sealBefore = std::filesystem::exists(seal) ? readFile(seal) : "";
    const auto signing = codesignSign(app, keys);
    EXPECT_EQ(signing.status, 1) << app << signing.output;
    EXPECT_THAT(signing.output, testing::HasSubstr(why)) << app;
    EXPECT_EQ(std::filesystem::exists(seal) ? readFile(seal) : "", sealBefore) << app;
}

// A signed bundle with such an Info.plist, made by the fixture builder.
inline void signWhateverItHolds(const std::filesystem::path& app, const std::filesystem::path& keys)
{
    makeFixture({"sign", "--key", (keys / "team.key").string(), "--cert", (keys / "team.pem").string(),
                 app.string()});
}

}  // namespace qb::test
