#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/bundle_seal.h"
#include "common/tool_error.h"

namespace qbtools {

// Why a bundle's signature was not accepted; the texts follow the platform tool's.
enum class SignatureProblem {
    Missing,       // nothing at the path
    BundleFormat,  // not an app bundle (no real Contents/Info.plist, a link, ...)
    NotSigned,     // no signature at all
    Invalid,       // a signature that does not hold
};

// The message of a signature that does not hold over what it covers.
inline constexpr char kInvalidSignatureMessage[] = "invalid signature (code or signature have been modified)";

class SignatureError : public ToolError {
public:
    SignatureError(SignatureProblem problem, const std::string& message,
                   std::vector<std::string> details = {});
    SignatureProblem problem() const { return problem_; }
    // Lines printed after the message: what was added, missing or modified.
    const std::vector<std::string>& details() const { return details_; }

private:
    SignatureProblem problem_;
    std::vector<std::string> details_;
};

struct VerifyOptions {
    bool strict = false;  // links must stay inside, nothing extra beside the signature
    bool deep = false;    // nested bundles must be signed and verify too
    // The bundle's items must still be what was sealed, which hashes every
    // file. Without it only the signature is checked: the CMS over the seal,
    // the chain, the seal's form and links, and the sealed Info.plist (read
    // anyway for the identity), as a display of the signature needs.
    bool resources = true;
};

// What a verified signature says about a bundle.
struct VerifiedSignature {
    BundleSeal seal;                        // what was signed (and, with resources, what is on disk)
    std::vector<std::string> authorities;   // common names, signing certificate first, anchor last
    std::string teamIdentifier;             // the signing certificate's OU
    std::string identifier;                 // CFBundleIdentifier of the sealed Info.plist
    std::optional<std::string> executable;  // CFBundleExecutable of the sealed Info.plist
    std::size_t infoPlistEntries = 0;
    std::size_t signatureSize = 0;  // bytes of the DER signature
    std::string sealDigest;         // SHA-256 of the seal, hexadecimal
};

// Checks the bundle's CMS signature over its seal: the signature holds, its one
// signer has the code-signing usage and an OU (the team) and chains to a
// certificate of `anchors`, and (with `options.resources`) the bundle is
// exactly what was sealed. Throws SignatureError.
VerifiedSignature verifyBundleSignature(const std::filesystem::path& bundle,
                                        const std::filesystem::path& anchors, const VerifyOptions& options);

}  // namespace qbtools
