#include "common/cms_verification.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "common/bundle_signature.h"
#include "common/cms_certificates.h"
#include "common/openssl_handles.h"

namespace qbtools {
namespace {

SignatureError invalid(const std::string& message, std::vector<std::string> details = {})
{
    return SignatureError(SignatureProblem::Invalid, message, std::move(details));
}

std::string utf8Entry(const X509_NAME* name, int nid)
{
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0) return {};
    unsigned char* text = nullptr;
    const int size = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
    if (size < 0) return {};
    std::string value(reinterpret_cast<char*>(text), static_cast<std::size_t>(size));
    OPENSSL_free(text);
    return value;
}

// The team is the one OU of the signing certificate; it ends up in an output
// line that callers match exactly, so only plain visible characters pass.
std::string teamOf(X509* signer)
{
    const X509_NAME* subject = X509_get_subject_name(signer);
    const int first = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
    if (first < 0 || X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, first) >= 0)
        throw invalid("the signing certificate carries no single team identifier (OU)");
    std::string team = utf8Entry(subject, NID_organizationalUnitName);
    const bool plain =
        !team.empty() && std::all_of(team.begin(), team.end(), [](char c) { return c > 0x20 && c < 0x7f; });
    if (!plain) throw invalid("the signing certificate's team identifier (OU) is not valid");
    return team;
}

// Loaded once per process: every bundle checked, nested ones on other threads
// included, shares the store (OpenSSL locks it for concurrent verifications).
X509_STORE* trustAnchors(const std::filesystem::path& anchors)
{
    static std::mutex mutex;
    static std::map<std::string, OsslPtr<X509_STORE>> loaded;
    const std::lock_guard lock(mutex);
    OsslPtr<X509_STORE>& store = loaded[anchors.string()];
    if (!store) {
        OsslPtr<X509_STORE> fresh(X509_STORE_new());
        if (!fresh || X509_STORE_load_file(fresh.get(), anchors.c_str()) != 1)
            throw invalid("cannot load the trust anchors from " + anchors.string());
        store = std::move(fresh);
    }
    return store.get();
}

void checkSignerCertificate(X509* signer)
{
    const uint32_t usage = X509_get_key_usage(signer);
    if (usage != UINT32_MAX && !(usage & KU_DIGITAL_SIGNATURE))
        throw invalid("the signing certificate is not for digital signatures");
    if (!(X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) ||
        !(X509_get_extended_key_usage(signer) & XKU_CODE_SIGN))
        throw invalid("the signing certificate is not for code signing");
}

std::string derOf(X509* certificate)
{
    unsigned char* bytes = nullptr;
    const int size = i2d_X509(certificate, &bytes);
    if (size < 0) throw invalid("cannot check the certificate chain: " + opensslErrors());
    std::string der(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(size));
    OPENSSL_free(bytes);
    return der;
}

// Chains already found trusted, by anchors file, signer and the certificates
// offered with it: nested bundles are usually signed alike, and the result
// depends on nothing else (within the few seconds a process runs).
class TrustedChains {
public:
    static std::string key(const std::filesystem::path& anchors, X509* signer, STACK_OF(X509) * offered)
    {
        std::string key = anchors.string() + '\0' + derOf(signer);
        for (int i = 0; i < sk_X509_num(offered); ++i) key += derOf(sk_X509_value(offered, i));
        return key;
    }
    static const SignerIdentity* find(const std::string& key)
    {
        const std::lock_guard lock(mutex());
        const auto it = known().find(key);
        return it == known().end() ? nullptr : &it->second;
    }
    static void add(const std::string& key, const SignerIdentity& identity)
    {
        const std::lock_guard lock(mutex());
        known().emplace(key, identity);
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex lock;
        return lock;
    }
    // Entries are never removed, so pointers to them stay valid.
    static std::map<std::string, SignerIdentity>& known()
    {
        static std::map<std::string, SignerIdentity> chains;
        return chains;
    }
};

SignerIdentity verifyChain(X509* signer, STACK_OF(X509) * offered, const std::filesystem::path& anchors)
{
    X509_STORE* store = trustAnchors(anchors);
    const OsslPtr<X509_STORE_CTX> context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), store, signer, offered) != 1)
        throw invalid("cannot check the certificate chain: " + opensslErrors());
    if (X509_verify_cert(context.get()) != 1)
        throw invalid(std::string("the signing certificate is not trusted: ") +
                      X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get())));
    const X509Stack chain(X509_STORE_CTX_get1_chain(context.get()));
    SignerIdentity identity;
    for (int i = 0; i < sk_X509_num(chain.get()); ++i)
        identity.authorities.push_back(
            utf8Entry(X509_get_subject_name(sk_X509_value(chain.get(), i)), NID_commonName));
    identity.teamIdentifier = teamOf(signer);
    return identity;
}

}  // namespace

SignerIdentity verifyDetachedSignature(const std::string& signature, const std::string& content,
                                       const std::filesystem::path& anchors)
{
    ERR_clear_error();
    const DecodedSignature decoded = decodeSignature(signature);
    CMS_ContentInfo* cms = decoded.cms.get();
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed || CMS_is_detached(cms) != 1)
        throw invalid(kInvalidSignatureMessage, {"the signature is not a detached CMS signature"});
    if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms)) != 1)
        throw invalid(kInvalidSignatureMessage, {"the signature must have exactly one signer"});
    // CMS_verify copies content from a memory BIO first, and OpenSSL 3.0 loses
    // that copy when it cannot set up the signer's digest; behind a null
    // filter the content is read where it is.
    const OsslPtr<BIO> contentBio(
        BIO_push(BIO_new(BIO_f_null()), BIO_new_mem_buf(content.data(), static_cast<int>(content.size()))));
    // The chain is checked below against the code-signing usage; CMS_verify's
    // own chain check would demand the e-mail protection purpose.
    if (CMS_verify(cms, decoded.certificates.get(), nullptr, contentBio.get(), nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
        throw invalid(kInvalidSignatureMessage, {opensslErrors()});

    STACK_OF(X509)* signers = CMS_get0_signers(cms);
    X509* signer = signers && sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
    const OsslPtr<X509> signerRef(signer && X509_up_ref(signer) ? signer : nullptr);
    sk_X509_free(signers);
    if (!signerRef)
        throw invalid(kInvalidSignatureMessage, {"the signing certificate is not in the signature"});
    checkSignerCertificate(signerRef.get());

    const std::string chainKey = TrustedChains::key(anchors, signerRef.get(), decoded.certificates.get());
    if (const SignerIdentity* known = TrustedChains::find(chainKey)) return *known;
    SignerIdentity identity = verifyChain(signerRef.get(), decoded.certificates.get(), anchors);
    TrustedChains::add(chainKey, identity);
    return identity;
}

}  // namespace qbtools
