#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/fixture_tools.h"
#include "foundation/entry.h"
#include "foundation/release.h"

namespace qb::test {

// Makes the built installer bundle the main bundle, so the engine runs the
// real stand-in tools from its Contents/Helpers and reads its strings.
void useBuiltInstallerBundle();

// The team, identity and edition the fixture builder signs and builds for.
Release releaseFor(const PayloadDigest& digest);
Entry standardEntry();

// A payload image made by the fixture builder with `options` (a variant,
// build information, ...) under the test HOME, with its digest.
struct SignedPayload {
    std::filesystem::path image;
    PayloadDigest digest;
};
SignedPayload makeSignedPayload(const std::vector<std::string>& options = {});

// A signed sample app (or a variant) under the test HOME.
std::filesystem::path makeSignedApp(const std::vector<std::string>& options = {});

// The mount points ("quillbox-dmg-...") left in the user's temporary directory.
std::vector<std::filesystem::path> mountPointsLeft();

// The text of a failed verification command, without the command's output.
bool isCommandFailure(const std::string& text);

}  // namespace qb::test
