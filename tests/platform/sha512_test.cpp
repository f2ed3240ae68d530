/*
 * Compares SHA-512 digests in Base64 with known values, for no input, for a short text and for a
 * long input fed in pieces.
 */
#include "platform/sha512.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Sha512Test, KnownDigestsInStandardBase64)
{
    platform::Sha512 empty;
    EXPECT_EQ(empty.finalBase64(),
              "z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==");

    platform::Sha512 abc;
    abc.update("abc", 3);
    EXPECT_EQ(abc.finalBase64(),
              "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==");
}

TEST(Sha512Test, ChunkBoundariesDoNotMatter)
{
    std::string data;
    // 5000 rounds of the 256 byte values make 1,280,000 bytes, zero bytes included.
    for (int repeat = 0; repeat < 5000; ++repeat)
        for (int byte = 0; byte < 256; ++byte) data.push_back(static_cast<char>(byte));
    platform::Sha512 hash;
    // 777 is no multiple of SHA-512's 128-byte block, so the pieces end at changing places within
    // a block. The last one holds the 281 bytes left over.
    for (size_t offset = 0; offset < data.size(); offset += 777)
        hash.update(data.data() + offset, std::min<size_t>(777, data.size() - offset));
    const std::string text = hash.finalBase64();
    EXPECT_EQ(text,
              "ZX7547Q0aS1OBqi8rptkS9xaIHDzF5l1FJPUEJsMIhNd46jRpt+2qcAt6Lf87tRcAVYJusIUV9Udvh4mGSQyYQ==");
    // 64 digest bytes make 22 groups of four characters, the last padded with "==".
    EXPECT_EQ(text.size(), 88u);
}

}  // namespace
