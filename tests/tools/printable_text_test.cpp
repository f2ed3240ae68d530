/*
 * Runs pairs of raw and expected text through `printableText`, comparing each result exactly and
 * then checking that it is valid UTF-8. Inputs range from plain paths and multi-byte characters to
 * control bytes and broken sequences.
 */
#include "common/printable_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/utf8.h"

namespace {

TEST(PrintableTextTest, EscapesWhatCouldBreakALineOrIsNotUtf8AndKeepsTheRest)
{
    // The NUL row passes its length, as the literal would otherwise end at the NUL. In the last
    // row the broken sequence e2 82 is escaped, while the complete one right after it is kept.
    const std::pair<std::string, std::string> cases[] = {
        {"/Users/ann/Quillbox.app", "/Users/ann/Quillbox.app"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6"},
        {"a\nTeamIdentifier=X", "a\\x0aTeamIdentifier=X"},
        {std::string("nul\0in", 6), "nul\\x00in"},
        {"tab\t\x7f", "tab\\x09\\x7f"},
        // The escape character itself, so "\xff" in a name and an escaped byte differ.
        {"\\xff", "\\x5cxff"},
        {"home-\xff\xfe/x", "home-\\xff\\xfe/x"},
        {"caf\xe9", "caf\\xe9"},                // Latin-1
        {"\xc3", "\\xc3"},                      // cut short
        {"\xc0\xaf", "\\xc0\\xaf"},             // overlong "/"
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},    // surrogate
        {"\xf0\x9f\x93x", "\\xf0\\x9f\\x93x"},  // 4-byte sequence cut short
        {"\xe2\x82\xe2\x82\xac", "\\xe2\\x82\xe2\x82\xac"},
    };
    for (const auto& [text, expected] : cases) {
        const std::string shown = qbtools::printableText(text);
        EXPECT_EQ(shown, expected) << testing::PrintToString(text);
        EXPECT_TRUE(platform::isValidUtf8(shown)) << testing::PrintToString(text);
    }
}

}  // namespace
