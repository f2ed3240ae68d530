#pragma once

#include <string>

#include "common/openssl_handles.h"

namespace qbtools {

// A CMS signature and the certificates it carries. Nested bundles are usually
// signed by the same certificates, and decoding one (its public key above all)
// costs more than checking the signature, so each distinct certificate is
// decoded once per process and shared (up to a bound that no real bundle
// reaches).
struct DecodedSignature {
    OsslPtr<CMS_ContentInfo> cms;  // without its certificates when they could be taken out
    X509Stack certificates;        // the ones it carried, in their order
};

// Decodes the DER signature; `cms` is null when it is not a CMS structure. A
// signature whose certificates cannot be cut out of the DER cleanly (any form
// but plain definite-length certificates) is decoded whole instead, with its
// certificates taken from the decoded structure.
DecodedSignature decodeSignature(const std::string& der);

}  // namespace qbtools
