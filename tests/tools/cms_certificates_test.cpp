// Signatures decoded with their certificates shared across the process.
#include "common/cms_certificates.h"

#include <gtest/gtest.h>

#include "fixtures/fixture_tools.h"
#include "support/scratch_folder.h"

namespace qb::test {
namespace {

namespace fs = std::filesystem;

std::string signatureOf(const fs::path& app)
{
    return readFile(app / "Contents/_CodeSignature/CodeSignature");
}

TEST(CmsCertificatesTest, CertificatesAreTakenOutAndDecodedOncePerProcess)
{
    ScratchFolder scratch;
    makeApp(scratch / "one.app");
    makeApp(scratch / "two.app");
    const auto first = qbtools::decodeSignature(signatureOf(scratch / "one.app"));
    const auto second = qbtools::decodeSignature(signatureOf(scratch / "two.app"));
    ASSERT_TRUE(first.cms && second.cms);
    EXPECT_EQ(qbtools::X509Stack(CMS_get1_certs(first.cms.get())), nullptr);
    // Each fixture has a signing certificate of its own; the CA's is the same
    // object in both.
    ASSERT_EQ(sk_X509_num(first.certificates.get()), 2);
    ASSERT_EQ(sk_X509_num(second.certificates.get()), 2);
    int shared = 0;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j)
            shared +=
                sk_X509_value(first.certificates.get(), i) == sk_X509_value(second.certificates.get(), j);
    EXPECT_EQ(shared, 1);
}

TEST(CmsCertificatesTest, OnlyABoundedNumberOfCertificatesIsKept)
{
    // A hostile bundle's signatures may carry any number of different
    // certificates: variants of the signing certificate's last signature byte
    // here, which all still decode.
    ScratchFolder scratch;
    makeApp(scratch / "one.app");
    const std::string der = signatureOf(scratch / "one.app");
    const auto decoded = qbtools::decodeSignature(der);
    unsigned char* certificate = nullptr;
    const int size = i2d_X509(sk_X509_value(decoded.certificates.get(), 0), &certificate);
    ASSERT_GT(size, 0);
    const std::size_t at = der.find(std::string(reinterpret_cast<char*>(certificate), size)) + size - 2;
    OPENSSL_free(certificate);
    ASSERT_LT(at, der.size());
    const auto variant = [&](int n) {
        std::string changed = der;
        changed[at] = static_cast<char>(n >> 8);
        changed[at + 1] = static_cast<char>(n & 0xff);
        return changed;
    };
    const auto signingCertificate = [](const std::string& signature) {
        return sk_X509_value(qbtools::decodeSignature(signature).certificates.get(), 0);
    };
    for (int n = 0; n < 2000; ++n) ASSERT_NE(signingCertificate(variant(n)), nullptr) << n;
    // The first ones stay shared; the last are decoded afresh each time.
    EXPECT_EQ(signingCertificate(variant(1)), signingCertificate(variant(1)));
    const auto last = qbtools::decodeSignature(variant(1999));
    EXPECT_NE(sk_X509_value(last.certificates.get(), 0), signingCertificate(variant(1999)));
}

TEST(CmsCertificatesTest, OtherEncodingsAreLeftToTheWholeDecoder)
{
    ScratchFolder scratch;
    makeApp(scratch / "one.app");
    const std::string der = signatureOf(scratch / "one.app");

    // Trailing bytes: OpenSSL reads the one structure and ignores them.
    const auto trailing = qbtools::decodeSignature(der + "junk");
    ASSERT_TRUE(trailing.cms);
    EXPECT_EQ(sk_X509_num(trailing.certificates.get()), 2);

    EXPECT_FALSE(qbtools::decodeSignature(der.substr(0, der.size() - 1)).cms);
    EXPECT_FALSE(qbtools::decodeSignature("").cms);
    EXPECT_FALSE(qbtools::decodeSignature(std::string("\x30\x80\x00\x00", 4)).cms);
}

}  // namespace
}  // namespace qb::test
