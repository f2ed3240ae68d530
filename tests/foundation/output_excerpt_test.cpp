/*
 * Checks how long tool output is shortened for display. What fits the limit is kept whole;
 * otherwise the text is cut after a line, or failing that between characters, and a closing note
 * tells how many bytes are missing. The caller supplies the wording of that note as a function,
 * here leftOut.
 */
#include "foundation/output_excerpt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string leftOut(std::uint64_t bytes) { return "<" + std::to_string(bytes) + " left out>"; }

TEST(OutputExcerpt, KeepsWhatFitsAndCutsTheRestAtALineOrCharacter)
{
    struct Case {
        std::string name;
        std::string output;
        std::uint64_t dropped;
        std::size_t limit;
        std::string expected;
    };
    const std::string e = "\xc3\xa9";             // é, two bytes
    const std::string clef = "\xf0\x9d\x84\x9e";  // 𝄞, four bytes
    // With a limit of 16, "0123456789\nabcde\n" has 17 bytes, so the cut falls back to the line
    // feed: 11 are kept and 6 left out. A note after text without a final line feed gets one in
    // front, which does not count towards the limit. Bytes dropped earlier are added: 1000 and the
    // 4 cut here make 1004.
    const std::vector<Case> cases{
        {"a few lines", "one\ntwo\n", 0, 16, "one\ntwo\n"},
        {"nothing", "", 0, 16, ""},
        {"exactly the limit", "0123456789\nabcd\n", 0, 16, "0123456789\nabcd\n"},
        {"one byte past it, at the last line", "0123456789\nabcde\n", 0, 16, "0123456789\n<6 left out>"},
        {"a line feed right at the limit", "0123456789abcde\nX", 0, 16, "0123456789abcde\n<1 left out>"},
        // A line feed early on would leave most of the limit unused.
        {"one long line", "ab\n" + std::string(30, 'x'), 0, 16,
         "ab\n" + std::string(13, 'x') + "\n<17 left out>"},
        {"a two-byte character across the cut", std::string(15, 'x') + e + "tail", 0, 16,
         std::string(15, 'x') + "\n<6 left out>"},
        {"a four-byte character across the cut", std::string(13, 'x') + clef + "tail", 0, 16,
         std::string(13, 'x') + "\n<8 left out>"},
        {"a character that ends at the cut", std::string(12, 'x') + clef + "tail", 0, 16,
         std::string(12, 'x') + clef + "\n<4 left out>"},
        {"output dropped before it, all kept here", "head\n", 1000, 16, "head\n<1000 left out>"},
        {"output dropped before it, and cut here", std::string(20, 'x'), 1000, 16,
         std::string(16, 'x') + "\n<1004 left out>"},
        {"nothing kept of it", "", 7, 16, "<7 left out>"},
    };
    for (const Case& row : cases)
        EXPECT_EQ(outputExcerpt(row.output, row.dropped, leftOut, row.limit), row.expected) << row.name;
}

// At its own limit: a long tool report is cut to that and says how much more there was.
TEST(OutputExcerpt, ALongReportKeepsItsFirstLinesUpToTheLimit)
{
    std::string report;
    for (int i = 0; report.size() <= 4 * kOutputExcerptLimit; ++i)
        report += "file added: /Volumes/Quillbox/Quillbox.app/Contents/Resources/" + std::to_string(i) + "\n";
    const std::string excerpt = outputExcerpt(report, 0, leftOut);
    // The note has no line feed of its own, so it starts right after the last one.
    const std::size_t kept = excerpt.rfind('\n') + 1;
    EXPECT_LE(kept, kOutputExcerptLimit);
    // The report's lines are under 100 bytes, so stopping at a line's end wastes less than that.
    EXPECT_GT(kept, kOutputExcerptLimit - 100) << "whole lines up to the limit";
    EXPECT_EQ(excerpt.substr(0, kept), report.substr(0, kept));
    EXPECT_EQ(excerpt.substr(kept), leftOut(report.size() - kept));
}

}  // namespace
