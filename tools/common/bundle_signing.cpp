/*
 * Seals an app bundle and signs the seal with a PEM key and certificate. signBundle first checks
 * that Info.plist is a regular file that parses, then with `deep` recurses into the nested
 * bundles, and last calls writeBundleSignature. That one empties Contents/_CodeSignature, computes
 * the seal and stores it with the detached CMS signature made by cmsSignature. The order matters:
 * a nested bundle's files change when it is signed, so the outer seal is computed afterwards.
 * Failures here are thrown as ToolError.
 */
#include "common/bundle_signing.h"

#include <fcntl.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/bundle_seal.h"
#include "common/file_access.h"
#include "common/info_plist.h"
#include "common/openssl_handles.h"
#include "common/tool_error.h"
#include "platform/property_list_bounds.h"

namespace qbtools {

using platform::PropertyListBounds;

namespace {

OsslPtr<BIO> openPem(const std::filesystem::path& path)
{
    OsslPtr<BIO> bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) throw ToolError(path.string() + ": " + std::strerror(errno));
    return bio;
}

void writeFile(int dirFd, const std::string& name, const std::string& bytes)
{
    // The result is ignored because a missing file is the normal case. Whatever still stands at
    // the name makes O_EXCL fail below, so the bytes go into a new file and not through a link or
    // into an existing one.
    unlinkat(dirFd, name.c_str(), 0);
    const UniqueFd fd(
        openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) throw ToolError(name + ": " + std::strerror(errno));
    std::size_t done = 0;
    // write may take only part of the data: if 4 of 10 bytes are accepted, the next call starts at
    // offset 4 with 6 left.
    while (done < bytes.size()) {
        const ssize_t wrote = write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            throw ToolError(name + ": " + std::strerror(errno));
        }
        done += static_cast<std::size_t>(wrote);
    }
}

std::string cmsSignature(const std::string& seal, const SigningIdentity& identity)
{
    const OsslPtr<EVP_PKEY> key(
        PEM_read_bio_PrivateKey(openPem(identity.key).get(), nullptr, nullptr, nullptr));
    if (!key) throw ToolError(identity.key.string() + ": not a PEM private key");
    const OsslPtr<X509> certificate(
        PEM_read_bio_X509(openPem(identity.certificate).get(), nullptr, nullptr, nullptr));
    if (!certificate) throw ToolError(identity.certificate.string() + ": not a PEM certificate");
    if (X509_check_private_key(certificate.get(), key.get()) != 1)
        throw ToolError("the key does not belong to the certificate");
    X509Stack chain(sk_X509_new_null());
    if (identity.chain) {
        const auto bio = openPem(*identity.chain);
        // Reads one PEM block per pass until none is returned. The stack takes over each
        // certificate and frees it with the rest.
        while (X509* extra = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
            sk_X509_push(chain.get(), extra);
        opensslErrors();  // the end of the file leaves an error queued
        if (sk_X509_num(chain.get()) == 0) throw ToolError(identity.chain->string() + ": no PEM certificate");
    }
    const OsslPtr<BIO> content(BIO_new_mem_buf(seal.data(), static_cast<int>(seal.size())));
    // CMS_DETACHED leaves the seal out of the signature, and CMS_BINARY keeps OpenSSL from
    // converting line endings, so the digest is over the very bytes that are written to disk.
    const OsslPtr<CMS_ContentInfo> cms(
        CMS_sign(certificate.get(), key.get(), chain.get(), content.get(), CMS_DETACHED | CMS_BINARY));
    if (!cms) throw ToolError("signing failed: " + opensslErrors());
    const OsslPtr<BIO> out(BIO_new(BIO_s_mem()));
    if (i2d_CMS_bio(out.get(), cms.get()) != 1) throw ToolError("signing failed: " + opensslErrors());
    char* data = nullptr;
    // `data` points into the memory of `out`, so the string copies it before the BIO is freed.
    const long size = BIO_get_mem_data(out.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

void signBundle(const std::filesystem::path& bundle, const SigningIdentity& identity, bool deep)
{
    struct stat info {};
    // lstat does not follow a link, so an Info.plist that is a symbolic link is refused here.
    if (lstat((bundle / kInfoPlistPath).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        throw ToolError(bundle.string() + ": bundle format unrecognized, invalid, or unsuitable");
    // What verification would refuse to read is not signed either.
    const UniqueFd contents = openDirectory(AT_FDCWD, (bundle / "Contents").string());
    if (!InfoPlist::parse(readRegularFile(contents.get(), "Info.plist", PropertyListBounds::maximumBytes)))
        throw ToolError(bundle.string() +
                        ": bundle format unrecognized, invalid, or unsuitable (Info.plist is not a valid "
                        "property list)");
    // This first seal serves only to list the nested bundles. For an app holding a helper that
    // holds a framework, the framework is signed first, then the helper, then the app.
    if (deep)
        for (const auto& nested : BundleSeal::compute(bundle).nestedBundles())
            signBundle(bundle / nested, identity, true);
    writeBundleSignature(bundle, identity);
}

void writeBundleSignature(const std::filesystem::path& bundle, const SigningIdentity& identity)
{
    const UniqueFd contents = openDirectory(AT_FDCWD, (bundle / "Contents").string());
    if (mkdirat(contents.get(), "_CodeSignature", 0755) != 0 && errno != EEXIST)
        throw ToolError(std::string("_CodeSignature: ") + std::strerror(errno));
    const UniqueFd signatureDir = openDirectory(contents.get(), "_CodeSignature");
    removeDirectoryContents(signatureDir.get());

    // One string is both stored and signed, so the signature matches the seal file byte for byte.
    const std::string seal = BundleSeal::compute(bundle).text();
    writeFile(signatureDir.get(), std::string(kSealName), seal);
    writeFile(signatureDir.get(), std::string(kSignatureName), cmsSignature(seal, identity));
}

}  // namespace qbtools
