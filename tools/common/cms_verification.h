#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qbtools {

// Who signed, as far as a verified signature shows it.
struct SignerIdentity {
    std::vector<std::string> authorities;  // common names, signing certificate first, anchor last
    std::string teamIdentifier;            // the signing certificate's OU
};

// Checks a detached DER CMS signature over `content`: it holds, its one signer
// has the code-signing usage and one plain OU (the team) and chains to a
// certificate in the PEM file `anchors`. Throws SignatureError (Invalid).
// Anchors, certificates and each signer's chain are worked out once per
// process; every signature is still decoded and checked over its content.
SignerIdentity verifyDetachedSignature(const std::string& signature, const std::string& content,
                                       const std::filesystem::path& anchors);

}  // namespace qbtools
