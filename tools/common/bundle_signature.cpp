#include "common/bundle_signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "common/cms_verification.h"
#include "common/digest.h"
#include "common/file_access.h"
#include "common/info_plist.h"
#include "common/seal_walk.h"
#include "common/worker_threads.h"
#include "platform/property_list_bounds.h"

namespace qbtools {
namespace {

constexpr std::int64_t kSignatureLimit = 1 << 20;
constexpr std::int64_t kSealLimit = std::int64_t{256} << 20;
constexpr std::int64_t kInfoPlistLimit = platform::PropertyListBounds::maximumBytes;
constexpr char kFormatMessage[] = "bundle format unrecognized, invalid, or unsuitable";
constexpr char kNotSignedMessage[] = "code object is not signed at all";

SignatureError invalid(const std::string& message, std::vector<std::string> details = {})
{
    return SignatureError(SignatureProblem::Invalid, message, std::move(details));
}

bool exists(int dirFd, const char* name, struct stat* info)
{
    if (fstatat(dirFd, name, info, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    throw invalid(std::string(name) + ": " + std::strerror(errno));
}

BundleSeal parseSignedSeal(const std::string& sealText)
{
    try {
        return BundleSeal::parse(sealText);
    } catch (const ToolError&) {
        throw invalid(kInvalidSignatureMessage, {"the sealed resource list is malformed"});
    }
}

std::string joinPath(const std::filesystem::path& bundle, const std::string& relative)
{
    return (bundle / relative).string();
}

// The report of how the bundle differs from its seal: a line for each of the
// first kListedDifferences differences, then how many more there are.
std::vector<std::string> differenceLines(const std::filesystem::path& bundle,
                                         const SealDifference& difference)
{
    std::vector<std::string> lines;
    const auto list = [&](const std::vector<std::string>& paths, const std::string& kind) {
        for (const auto& path : paths)
            if (lines.size() < kListedDifferences) lines.push_back(kind + joinPath(bundle, path));
    };
    list(difference.added, "file added: ");
    list(difference.modified, "file modified: ");
    list(difference.missing, "file missing: ");
    const std::size_t all = difference.addedCount + difference.modifiedCount + difference.missingCount;
    if (all > lines.size()) lines.push_back("... and " + std::to_string(all - lines.size()) + " more");
    return lines;
}

// Checks one bundle's own signature; its nested bundles are the caller's.
// `walked` holds the bundle's items as the walk of an enclosing bundle found
// them; without it the bundle is walked here (when its resources are checked).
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
    SignerIdentity signer = verifyDetachedSignature(signature, sealText, anchors);
    verified.authorities = std::move(signer.authorities);
    verified.teamIdentifier = std::move(signer.teamIdentifier);
    verified.signatureSize = signature.size();

    std::string infoPlist;
    if (options.resources) {
        // The seal decides what is read: its names are compared with the
        // bundle's before any file is hashed, and only sealed files are.
        // Info.plist is read again, whole, to be parsed; its digest must still
        // be the one the walk found.
        BundleSeal sealed = parseSignedSeal(sealText);
        SealDifference difference;
        try {
            difference = walked ? compareSeals(sealed, *walked) : compareWithSeal(bundle, sealed);
            infoPlist = readRegularFile(contents.get(), "Info.plist", kInfoPlistLimit);
        } catch (const ToolError& error) {
            throw invalid("a sealed resource is missing or invalid", {error.what()});
        }
        // A seal that lists everything but is not in the canonical form holds nothing.
        if (!difference.empty() || sealed.text() != sealText) {
            throw invalid("a sealed resource is missing or invalid", differenceLines(bundle, difference));
        }
        verified.seal = std::move(sealed);
    } else {
        // What was signed stands for the bundle; only the Info.plist, which
        // names the identity, is held to it.
        verified.seal = parseSignedSeal(sealText);
        try {
            infoPlist = readRegularFile(contents.get(), "Info.plist", kInfoPlistLimit);
        } catch (const ToolError& error) {
            throw invalid("a sealed resource is missing or invalid", {error.what()});
        }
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
    if (!plist)
        throw SignatureError(SignatureProblem::BundleFormat, kFormatMessage,
                             {"Info.plist is not a valid property list"});
    const auto identifier = plist->string("CFBundleIdentifier");
    if (!identifier || identifier->empty())
        throw SignatureError(SignatureProblem::BundleFormat, kFormatMessage,
                             {"Info.plist has no CFBundleIdentifier"});
    verified.identifier = *identifier;
    verified.executable = plist->string("CFBundleExecutable");
    verified.infoPlistEntries = plist->entryCount();
    verified.sealDigest = sha256Hex(sealText);
    return verified;
}

// Every nested bundle's own signature, checked in parallel against its part of
// the outer walk; the failure reported is the one a depth-first check would
// meet first, whatever the order in which the checks end.
void verifyNestedBundles(const std::filesystem::path& bundle, const std::filesystem::path& anchors,
                         const VerifyOptions& options, const BundleSeal& seal)
{
    const std::vector<NestedBundle> nested = seal.allNestedBundles();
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
