/*
 * Asks hasTeamIdentifierLine for TEAM123456 in a table of display texts and compares each answer
 * with its row.
 */
#include "engine/signing_team.h"

#include <gtest/gtest.h>

namespace {

TEST(SigningTeamTest, OnlyAnExactLineCounts)
{
    struct Case {
        const char* display;
        bool accepted;
    };
    // The accepted rows hold the exact line, ended by a newline or by the text itself. Others put
    // something before it, change the ten-character team to eleven or nine, lower its case, or add
    // a blank or carriage return.
    const Case cases[] = {
        {"Identifier=ai.quillbox.desktop\nTeamIdentifier=TEAM123456\nSealed Resources version=2\n", true},
        {"TeamIdentifier=TEAM123456", true},
        {"Executable=/tmp/TeamIdentifier=TEAM123456/Quillbox\n", false},
        {"Authority=TeamIdentifier=TEAM123456\n", false},
        {"TeamIdentifier=TEAM1234567\n", false},
        {"TeamIdentifier=TEAM12345\n", false},
        {"TeamIdentifier=team123456\n", false},
        {" TeamIdentifier=TEAM123456\n", false},
        {"TeamIdentifier=TEAM123456 \n", false},
        {"TeamIdentifier=TEAM123456\r\n", false},
        {"TeamIdentifier=not set\n", false},
        {"", false},
    };
    for (const Case& test : cases)
        EXPECT_EQ(InstallerEngine::hasTeamIdentifierLine(test.display, "TEAM123456"), test.accepted)
            << test.display;
}

}  // namespace
