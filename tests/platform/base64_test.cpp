/*
 * Checks a strict Base64 decoder against OpenSSL's encoder, which serves as the independent
 * reference. Valid text must decode to the same bytes. Text with missing padding, foreign
 * characters or leftover bits must give no value, so each byte string has exactly one accepted
 * spelling.
 */
#include "platform/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "support/scratch_folder.h"

namespace {

std::string encode(const std::vector<std::uint8_t>& bytes)
{
    // EVP_EncodeBlock writes four characters for each started group of three bytes and then a NUL.
    // For 64 bytes that is 4 * 22 + 1 = 89, and the resize below drops the NUL to leave 88.
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

TEST(Base64, RoundTripsEveryLengthAndByteValue)
{
    for (std::size_t length = 0; length <= 70; ++length) {
        std::vector<std::uint8_t> bytes(length);
        // The first byte shifts with the length: length 2 gives 253 and then 290 mod 256 = 34.
        for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 255 - length);
        const auto decoded = platform::decodeBase64(encode(bytes));
        ASSERT_TRUE(decoded) << length;
        EXPECT_EQ(*decoded, bytes) << length;
    }
}

TEST(Base64, RefusesAnythingButThePaddedStandardForm)
{
    const std::string digest = encode(std::vector<std::uint8_t>(64, 0xab));  // 88 characters
    const char* refused[] = {
        "QQ",   "QQ=",    "QUI",   "Q===", "====", "QQ==QQ==", "Q=Q=",
        "=QQQ", "QUJD\n", "QU JD", "QUJ-", "QUJ_", "QUJ.",     "QUJ\xc3\xa9",
    };
    for (const char* text : refused) EXPECT_FALSE(platform::decodeBase64(text)) << text;
    EXPECT_FALSE(platform::decodeBase64(digest.substr(0, 40) + "\n" + digest.substr(40)));
    // 86 characters are the whole digest without its two padding characters.
    EXPECT_FALSE(platform::decodeBase64(digest.substr(0, 86)));
    EXPECT_TRUE(platform::decodeBase64(""));
    EXPECT_EQ(platform::decodeBase64("QUI=")->size(), 2u);
}

TEST(Base64, RefusesPaddingBitsThatAreNotZero)
{
    // The fuzz corpus's reproducer "QUJ=": "QUI=" with a leftover bit set.
    const std::string reproducer =
        qb::test::readFile(std::string(QB_SOURCE_DIR) + "/tests/fuzz/corpus/base64/nonzero-padding-bits");
    const std::string digest = encode(std::vector<std::uint8_t>(64, 0xab));  // ends "qw=="
    // In "QR==" the R is 010001, and only its top two bits belong to the byte, so the low 0001
    // must be refused. Likewise x is 110001 where the digest has w, 110000.
    for (const std::string& text :
         {reproducer, std::string("QR=="), std::string("QUJDQUJ="), digest.substr(0, 85) + "x=="})
        EXPECT_FALSE(platform::decodeBase64(text)) << text;
    for (const std::string& text : {std::string("QUI="), std::string("QQ=="), digest})
        EXPECT_TRUE(platform::decodeBase64(text)) << text;
}

}  // namespace
