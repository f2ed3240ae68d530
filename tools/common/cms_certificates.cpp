/*
 * Decodes a DER CMS signature while sharing already decoded certificates across calls.
 * splitCertificates walks the outer structure with readElement, collects the certificates as views
 * and rebuilds the rest with encode. decodeSplit then gets each certificate from the cache in
 * sharedCertificate and has OpenSSL decode the remainder. If any step yields nothing,
 * decodeSignature decodes the original bytes whole, so an unusual encoding costs time but is not
 * rejected for it. A signer's signature does not cover the certificates field, so it still checks
 * when they are handed over separately. A mutex guards the cache, the state shared between
 * threads.
 */
#include "common/cms_certificates.h"

#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace qbtools {
namespace {

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kObjectIdentifier = 0x06;
constexpr unsigned char kContextZero = 0xA0;  // SignedData's certificates, ContentInfo's content
// Far more than the certificates of every signature in a deeply nested bundle.
constexpr std::size_t kSharedCertificateLimit = 1024;

// One DER element: its tag, the whole encoding and the contents.
struct Element {
    unsigned char tag = 0;
    // Both views point into the bytes given to readElement and are valid only as long as those
    // are.
    std::string_view whole;
    std::string_view contents;
};

// The element at the start of `der`, if it is encoded the one way DER allows
// (a one-byte tag, a definite, minimal length); anything else is left to
// OpenSSL's own decoder.
std::optional<Element> readElement(std::string_view der)
{
    // Low five tag bits all set announce a tag of several bytes, which is not handled here.
    if (der.size() < 2 || (static_cast<unsigned char>(der[0]) & 0x1f) == 0x1f) return std::nullopt;
    std::size_t length = static_cast<unsigned char>(der[1]);
    std::size_t header = 2;
    if (length & 0x80) {
        const std::size_t bytes = length & 0x7f;
        // A count of 0 means indefinite length, and a leading zero byte is not minimal. The size
        // test comes before der[2] is read.
        if (bytes == 0 || bytes > 4 || der.size() < 2 + bytes || der[2] == 0) return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) length = length << 8 | static_cast<unsigned char>(der[2 + i]);
        // Lengths below 128 must use the short form: 81 05 is refused, while 81 80 gives length
        // 128 with a header of 3 bytes.
        if (length < 0x80) return std::nullopt;
        header += bytes;
    }
    // The header is known to fit by now, so the subtraction cannot wrap.
    if (length > der.size() - header) return std::nullopt;
    return Element{static_cast<unsigned char>(der[0]), der.substr(0, header + length),
                   der.substr(header, length)};
}

// The reverse of readElement, with the same minimal lengths: 5 bytes of contents get the length
// byte 05, and 300 bytes get 82 01 2C.
std::string encode(unsigned char tag, const std::string& contents)
{
    std::string der(1, static_cast<char>(tag));
    const std::size_t length = contents.size();
    if (length < 0x80) {
        der += static_cast<char>(length);
    } else {
        std::string bytes;
        // Low bytes come off first and go in front, which gives big-endian order with no leading
        // zero: for 300, 2C and then 01.
        for (std::size_t rest = length; rest > 0; rest >>= 8)
            bytes.insert(bytes.begin(), static_cast<char>(rest & 0xff));
        der += static_cast<char>(0x80 | bytes.size());
        der += bytes;
    }
    return der + contents;
}

// The signature's DER without SignedData's certificates, and the DER of each
// of them: ContentInfo { OID, [0] { SignedData { ..., [0] certificates, ... } } }.
struct SplitSignature {
    std::string withoutCertificates;
    std::vector<std::string_view> certificates;
};

std::optional<SplitSignature> splitCertificates(std::string_view der)
{
    const auto contentInfo = readElement(der);
    // The element must span the whole input; trailing bytes leave the signature to the decoder of
    // the whole.
    if (!contentInfo || contentInfo->tag != kSequence || contentInfo->whole.size() != der.size())
        return std::nullopt;
    const auto type = readElement(contentInfo->contents);
    if (!type || type->tag != kObjectIdentifier) return std::nullopt;
    const auto wrapper = readElement(contentInfo->contents.substr(type->whole.size()));
    if (!wrapper || wrapper->tag != kContextZero ||
        type->whole.size() + wrapper->whole.size() != contentInfo->contents.size())
        return std::nullopt;
    const auto signedData = readElement(wrapper->contents);
    if (!signedData || signedData->tag != kSequence || signedData->whole.size() != wrapper->contents.size())
        return std::nullopt;

    SplitSignature split;
    std::string fields;
    bool found = false;
    // Only direct fields of SignedData are looked at, so a [0] inside a signer's entry stays
    // untouched within its field. The other fields are copied unchanged and in order.
    for (std::string_view rest = signedData->contents; !rest.empty();) {
        const auto field = readElement(rest);
        if (!field) return std::nullopt;
        rest.remove_prefix(field->whole.size());
        if (field->tag != kContextZero) {
            fields += field->whole;
            continue;
        }
        if (found) return std::nullopt;
        found = true;
        for (std::string_view certificates = field->contents; !certificates.empty();) {
            const auto certificate = readElement(certificates);
            // CMS also allows other certificate forms here, which carry context tags; only a plain
            // X.509 certificate is a SEQUENCE.
            if (!certificate || certificate->tag != kSequence) return std::nullopt;
            split.certificates.push_back(certificate->whole);
            certificates.remove_prefix(certificate->whole.size());
        }
    }
    // Dropping the certificates shortens all three enclosing elements, so their lengths are
    // encoded anew from the inside out.
    split.withoutCertificates =
        encode(kSequence, std::string(type->whole) + encode(kContextZero, encode(kSequence, fields)));
    return split;
}

// Each distinct certificate decoded once; absent when the bytes are not
// exactly one certificate. The first kSharedCertificateLimit are kept, so
// memory stays flat however many different certificates a hostile bundle's
// signatures carry.
OsslPtr<X509> sharedCertificate(std::string_view der)
{
    static std::mutex mutex;
    static std::map<std::string, OsslPtr<X509>, std::less<>> decoded;
    const std::lock_guard lock(mutex);
    // std::less<> lets the map search with the view, so a hit copies no bytes.
    auto it = decoded.find(der);
    if (it == decoded.end()) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
        OsslPtr<X509> certificate(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
        // d2i_X509 moves `bytes` past what it consumed; stopping short of the end means there was
        // something after the certificate.
        if (!certificate || bytes != reinterpret_cast<const unsigned char*>(der.data() + der.size()))
            return nullptr;
        // With the cache full, the caller gets the only reference and the certificate is decoded
        // again next time.
        if (decoded.size() >= kSharedCertificateLimit) return certificate;
        it = decoded.emplace(std::string(der), std::move(certificate)).first;
    }
    // The map keeps its own reference and the caller gets another, so freeing the result leaves
    // the cached certificate alive.
    return X509_up_ref(it->second.get()) ? OsslPtr<X509>(it->second.get()) : nullptr;
}

OsslPtr<CMS_ContentInfo> decodeCms(std::string_view der)
{
    const OsslPtr<BIO> bio(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
    return OsslPtr<CMS_ContentInfo>(bio ? d2i_CMS_bio(bio.get(), nullptr) : nullptr);
}

std::optional<DecodedSignature> decodeSplit(const std::string& der)
{
    const auto split = splitCertificates(der);
    if (!split) return std::nullopt;
    DecodedSignature decoded{nullptr, X509Stack(sk_X509_new_null())};
    if (!decoded.certificates) return std::nullopt;
    for (const auto certificateDer : split->certificates) {
        OsslPtr<X509> certificate = sharedCertificate(certificateDer);
        // Until the push succeeds the handle still owns its reference, so an early return leaks
        // nothing.
        if (!certificate || !sk_X509_push(decoded.certificates.get(), certificate.get())) return std::nullopt;
        static_cast<void>(certificate.release());  // the stack owns it now
    }
    decoded.cms = decodeCms(split->withoutCertificates);
    if (!decoded.cms) return std::nullopt;
    return decoded;
}

}  // namespace

DecodedSignature decodeSignature(const std::string& der)
{
    if (auto decoded = decodeSplit(der)) return std::move(*decoded);
    DecodedSignature whole;
    whole.cms = decodeCms(der);
    whole.certificates = X509Stack(whole.cms ? CMS_get1_certs(whole.cms.get()) : nullptr);
    // CMS_get1_certs gives null when there are no certificates; an empty stack spares callers that
    // case.
    if (!whole.certificates) whole.certificates = X509Stack(sk_X509_new_null());
    return whole;
}

}  // namespace qbtools
