#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.h"

namespace {

TEST(Utf8, AcceptsOnlyStrictSequences)
{
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii\n", true},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6", true},  // 2, 3 and 4 bytes
        {"\xf4\x8f\xbf\xbf", true},                           // U+10FFFF
        {std::string("nul\0inside", 10), true},
        {"caf\xe9", false},           // Latin-1
        {"\xc3", false},              // cut short
        {"\xc0\xaf", false},          // overlong "/"
        {"\xe0\x80\xaf", false},      // overlong "/"
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\x80", false},              // lone continuation
        {"ok \xff", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, ReplacesEachMaximalIllFormedSubpartWithOneReplacementCharacter)
{
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"caf\xc3\xa9 \xf0\x9f\x93\xa6", "caf\xc3\xa9 \xf0\x9f\x93\xa6"},
        {std::string("nul\0in", 6), std::string("nul\0in", 6)},
        {"caf\xe9!", "caf" + r + "!"},
        {"ok \xff\xfe", "ok " + r + r},
        {"\xf0\x9f\x93", r},  // a 4-byte sequence cut short: one subpart
        {"\xf0\x9f\x93x", r + "x"},
        {"\xe2\x82", r},
        {"\xc0\xaf", r + r},  // overlong: no valid prefix at all
        {"\xe0\x80\xaf", r + r + r},
        {"\xed\xa0\x80", r + r + r},  // surrogate
        {"\xf4\x90\x80\x80", r + r + r + r},
        {"\x80\xbf", r + r},  // lone continuations
        {"\xe2\x82\xe2\x82\xac", r + "\xe2\x82\xac"},
    };
    for (const auto& [text, expected] : cases) {
        const std::string repaired = platform::replacingInvalidUtf8(text);
        EXPECT_EQ(repaired, expected) << testing::PrintToString(text);
        EXPECT_TRUE(platform::isValidUtf8(repaired));
    }
}

}  // namespace
