#pragma once

#include <filesystem>
#include <optional>

namespace qbtools {

struct SigningIdentity {
    std::filesystem::path key;                   // PEM private key
    std::filesystem::path certificate;           // PEM certificate of that key
    std::optional<std::filesystem::path> chain;  // PEM intermediates to embed
};

// Seals the bundle and writes the seal (CodeResources) and a detached DER CMS
// signature over it (CodeSignature) into Contents/_CodeSignature, replacing an
// earlier signature. With `deep`, nested bundles are signed first, innermost
// first. A bundle whose Info.plist the verification would not read is refused.
// Throws ToolError.
void signBundle(const std::filesystem::path& bundle, const SigningIdentity& identity, bool deep);

// The seal and signature alone, whatever the bundle holds: for fixtures of
// bundles the signing above refuses.
void writeBundleSignature(const std::filesystem::path& bundle, const SigningIdentity& identity);

}  // namespace qbtools
