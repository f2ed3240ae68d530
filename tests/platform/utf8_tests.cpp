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

}  // namespace
