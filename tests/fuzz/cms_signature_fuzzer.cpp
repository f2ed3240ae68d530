// A bundle's CMS signature, decoded and verified against the trust anchors
// before anything else of the bundle is believed. The input is a two-byte
// big-endian length, that many bytes of DER signature, then the signed
// content (a seal); the seeds are real signatures by a CA whose certificate
// is the anchors file here. Verification holds or fails with SignatureError,
// a signer that verifies names a chain ending at the anchor and a plain team
// identifier, and the same signature is refused once one byte of the content
// differs.
#include <functional>
#include <string>

#include "common/bundle_signature.h"
#include "common/cms_verification.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const std::size_t signatureSize = std::min<std::size_t>(size - 2, std::size_t{data[0]} << 8 | data[1]);
    const std::string_view rest = qb::fuzz::text(data + 2, size - 2);
    const std::string signature(rest.substr(0, signatureSize));
    std::string content(rest.substr(signatureSize));
    qbtools::SignerIdentity signer;
    try {
        signer = qbtools::verifyDetachedSignature(signature, content, QB_FUZZ_CMS_ANCHORS);
    } catch (const qbtools::SignatureError&) {
        return 0;
    }
    qb::fuzz::check(signer.authorities.size() >= 2 && signer.authorities.back() == QB_FUZZ_CMS_ANCHOR_NAME,
                    "the chain ends at the anchor");
    qb::fuzz::check(!signer.teamIdentifier.empty(), "a team identifier");
    for (const char c : signer.teamIdentifier)
        qb::fuzz::check(c > 0x20 && c < 0x7f, "a plain team identifier");

    // One bit of one byte, somewhere the input decides; empty content gains a byte.
    if (content.empty())
        content.push_back('\0');
    else
        content[std::hash<std::string_view>{}(rest) % content.size()] ^= 0x01;
    try {
        qbtools::verifyDetachedSignature(signature, content, QB_FUZZ_CMS_ANCHORS);
    } catch (const qbtools::SignatureError&) {
        return 0;
    }
    qb::fuzz::fail("a signature holds only over the content it signed");
}
