#include "common/bundle_signature.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>

#include "common/digest.h"
#include "common/file_access.h"
#include "common/info_plist.h"
#include "common/openssl_handles.h"
#include "common/worker_threads.h"

namespace qbtools {
namespace {

constexpr std::int64_t kSignatureLimit = 1 << 20;
constexpr std::int64_t kSealLimit = std::int64_t{256} << 20;
constexpr std::int64_t kInfoPlistLimit = 4 << 20;
constexpr char kFormatMessage[] = "bundle format unrecognized, invalid, or unsuitable";
constexpr char kNotSignedMessage[] = "code object is not signed at all";
constexpr char kInvalidSignatureMessage[] = "invalid signature (code or signature have been modified)";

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
    const std::string team = utf8Entry(subject, NID_organizationalUnitName);
    const bool plain =
        !team.empty() && std::all_of(team.begin(), team.end(), [](char c) { return c > 0x20 && c < 0x7f; });
    if (!plain) throw invalid("the signing certificate's team identifier (OU) is not valid");
    return team;
}

bool exists(int dirFd, const char* name, struct stat* info)
{
    if (fstatat(dirFd, name, info, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    throw invalid(std::string(name) + ": " + std::strerror(errno));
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

// Verifies the CMS signature over `seal` and the chain of its signer to the
// anchors; returns the chain's common names and the team.
std::pair<std::vector<std::string>, std::string> verifyCms(const std::string& signature,
                                                           const std::string& seal,
                                                           const std::filesystem::path& anchors)
{
    ERR_clear_error();
    const OsslPtr<BIO> signatureBio(BIO_new_mem_buf(signature.data(), static_cast<int>(signature.size())));
    const OsslPtr<CMS_ContentInfo> cms(d2i_CMS_bio(signatureBio.get(), nullptr));
    if (!cms || OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1)
        throw invalid(kInvalidSignatureMessage, {"the signature is not a detached CMS signature"});
    if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1)
        throw invalid(kInvalidSignatureMessage, {"the signature must have exactly one signer"});
    const OsslPtr<BIO> content(BIO_new_mem_buf(seal.data(), static_cast<int>(seal.size())));
    // The chain is checked below against the code-signing usage; CMS_verify's
    // own chain check would demand the e-mail protection purpose.
    if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr,
                   CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1)
        throw invalid(kInvalidSignatureMessage, {opensslErrors()});

    STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
    X509* signer = signers && sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
    const OsslPtr<X509> signerRef(signer && X509_up_ref(signer) ? signer : nullptr);
    sk_X509_free(signers);
    if (!signerRef)
        throw invalid(kInvalidSignatureMessage, {"the signing certificate is not in the signature"});
    checkSignerCertificate(signerRef.get());

    X509_STORE* store = trustAnchors(anchors);
    const X509Stack untrusted(CMS_get1_certs(cms.get()));
    const OsslPtr<X509_STORE_CTX> context(X509_STORE_CTX_new());
    if (!context || X509_STORE_CTX_init(context.get(), store, signerRef.get(), untrusted.get()) != 1)
        throw invalid("cannot check the certificate chain: " + opensslErrors());
    if (X509_verify_cert(context.get()) != 1)
        throw invalid(std::string("the signing certificate is not trusted: ") +
                      X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get())));
    const X509Stack chain(X509_STORE_CTX_get1_chain(context.get()));
    std::vector<std::string> authorities;
    for (int i = 0; i < sk_X509_num(chain.get()); ++i)
        authorities.push_back(
            utf8Entry(X509_get_subject_name(sk_X509_value(chain.get(), i)), NID_commonName));
    return {authorities, teamOf(signerRef.get())};
}

std::string joinPath(const std::filesystem::path& bundle, const std::string& relative)
{
    return (bundle / relative).string();
}

// Checks one bundle's own signature; its nested bundles are the caller's.
// `walked` holds the bundle's items as the walk of an enclosing bundle found
// them; without it the bundle is walked here.
VerifiedSignature verifyOwnSignature(const std::filesystem::path& bundle,
                                     const std::filesystem::path& anchors, const VerifyOptions& options,
                                     std::optional<BundleSeal> walked)
{
    const UniqueFd root(open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) {
        if (errno == ENOENT) throw SignatureError(SignatureProblem::Missing, "No such file or directory");
        throw SignatureError(SignatureProblem::BundleFormat, kFormatMessage);
    }
    const UniqueFd contents(openat(root.get(), "Contents", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!contents || !exists(contents.get(), "Info.plist", &info) || !S_ISREG(info.st_mode))
        throw SignatureError(SignatureProblem::BundleFormat, kFormatMessage);

    const UniqueFd signatureDir(
        openat(contents.get(), "_CodeSignature", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!signatureDir) {
        if (errno == ENOENT) throw SignatureError(SignatureProblem::NotSigned, kNotSignedMessage);
        throw invalid("the signature directory is invalid");
    }
    if (!exists(signatureDir.get(), std::string(kSignatureName).c_str(), &info))
        throw SignatureError(SignatureProblem::NotSigned, kNotSignedMessage);
    std::string signature, sealText;
    try {
        signature = readRegularFile(signatureDir.get(), std::string(kSignatureName), kSignatureLimit);
        sealText = readRegularFile(signatureDir.get(), std::string(kSealName), kSealLimit);
    } catch (const ToolError& error) {
        throw invalid("the signature directory is invalid", {error.what()});
    }
    if (options.strict) {
        auto names = directoryNames(signatureDir.get());
        std::sort(names.begin(), names.end());
        if (names != std::vector<std::string>{std::string(kSealName), std::string(kSignatureName)})
            throw invalid("unsealed contents present in the signature directory");
    }

    VerifiedSignature verified;
    std::tie(verified.authorities, verified.teamIdentifier) = verifyCms(signature, sealText, anchors);
    verified.signatureSize = signature.size();

    // Info.plist is read again, whole, to be parsed; its digest must still be
    // the one the walk found.
    std::string infoPlist;
    try {
        verified.seal = walked ? std::move(*walked) : BundleSeal::compute(bundle);
        infoPlist = readRegularFile(contents.get(), "Info.plist", kInfoPlistLimit);
    } catch (const ToolError& error) {
        throw invalid("a sealed resource is missing or invalid", {error.what()});
    }
    if (verified.seal.text() != sealText) {
        BundleSeal sealed;
        try {
            sealed = BundleSeal::parse(sealText);
        } catch (const ToolError&) {
            throw invalid(kInvalidSignatureMessage, {"the sealed resource list is malformed"});
        }
        const SealDifference difference = compareSeals(sealed, verified.seal);
        std::vector<std::string> details;
        for (const auto& path : difference.added) details.push_back("file added: " + joinPath(bundle, path));
        for (const auto& path : difference.modified)
            details.push_back("file modified: " + joinPath(bundle, path));
        for (const auto& path : difference.missing)
            details.push_back("file missing: " + joinPath(bundle, path));
        throw invalid("a sealed resource is missing or invalid", details);
    }
    const SealEntry* plistEntry = verified.seal.find(kInfoPlistPath);
    if (!plistEntry || plistEntry->kind != 'f' || plistEntry->value != sha256Hex(infoPlist))
        throw invalid("a sealed resource is missing or invalid",
                      {"file modified: " + joinPath(bundle, std::string(kInfoPlistPath))});
    if (options.strict) {
        const auto links = verified.seal.escapingLinks();
        if (!links.empty())
            throw invalid("invalid destination for symbolic link in bundle",
                          {joinPath(bundle, links.front())});
    }

    const auto plist = InfoPlist::parse(infoPlist);
    const auto identifier = plist ? plist->string("CFBundleIdentifier") : std::nullopt;
    if (!identifier || identifier->empty())
        throw SignatureError(SignatureProblem::BundleFormat, kFormatMessage,
                             {"Info.plist has no CFBundleIdentifier"});
    verified.identifier = *identifier;
    verified.executable = plist->string("CFBundleExecutable");
    verified.infoPlistEntries = plist->entryCount();
    verified.sealDigest = sha256Hex(sealText);
    return verified;
}

// A bundle nested at any depth: its path below the outermost bundle, and the
// nested bundles it lies in, outermost first, ending with itself.
struct NestedBundle {
    std::string path;
    std::vector<std::string> within;
};

// In the order a depth-first check meets them: each bundle before those inside it.
void collectNested(const BundleSeal& seal, const std::string& prefix, const std::vector<std::string>& within,
                   std::vector<NestedBundle>& out)
{
    for (const auto& name : seal.nestedBundles()) {
        NestedBundle nested{prefix.empty() ? name : prefix + "/" + name, within};
        nested.within.push_back(nested.path);
        out.push_back(nested);
        collectNested(seal.nested(name), nested.path, nested.within, out);
    }
}

// Every nested bundle's own signature, checked in parallel against its part of
// the outer walk; the failure reported is the one a depth-first check would
// meet first, whatever the order in which the checks end.
void verifyNestedBundles(const std::filesystem::path& bundle, const std::filesystem::path& anchors,
                         const VerifyOptions& options, const BundleSeal& seal)
{
    std::vector<NestedBundle> nested;
    collectNested(seal, "", {}, nested);
    std::vector<std::exception_ptr> failures(nested.size());
    forEachIndexInParallel(nested.size(), [&](std::size_t i) {
        try {
            verifyOwnSignature(bundle / nested[i].path, anchors, options, seal.nested(nested[i].path));
        } catch (...) {
            failures[i] = std::current_exception();
        }
    });
    for (std::size_t i = 0; i < nested.size(); ++i) {
        if (!failures[i]) continue;
        try {
            std::rethrow_exception(failures[i]);
        } catch (const SignatureError& error) {
            auto details = error.details();
            for (auto it = nested[i].within.rbegin(); it != nested[i].within.rend(); ++it)
                details.push_back("In subcomponent: " + joinPath(bundle, *it));
            throw invalid(error.what(), details);
        }
    }
}

}  // namespace

SignatureError::SignatureError(SignatureProblem problem, const std::string& message,
                               std::vector<std::string> details)
    : ToolError(message), problem_(problem), details_(std::move(details))
{
}

VerifiedSignature verifyBundleSignature(const std::filesystem::path& bundle,
                                        const std::filesystem::path& anchors, const VerifyOptions& options)
{
    VerifiedSignature verified = verifyOwnSignature(bundle, anchors, options, std::nullopt);
    if (options.deep) verifyNestedBundles(bundle, anchors, options, verified.seal);
    return verified;
}

}  // namespace qbtools
