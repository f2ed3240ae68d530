/*
 * Checks text lookup and formatting against a small string table that the fixture installs as the
 * main bundle. A key missing from the table comes back as its own text, and format fills in "%@"
 * placeholders without handing anything to printf.
 */
#include "foundation/l10n.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fixture_bundle.h"
#include "platform/bundle.h"

namespace {

class L10nTest : public testing::Test {
protected:
    void SetUp() override
    {
        qb::test::useFixtureMainBundle({
            {"plain", "Plain text"},
            {"one", "Path: %@."},
            {"two", "%@ then %@, 100%%"},
            {"positional", "%2$@ before %1$@"},
            {"printf", "%s %d %n %x %@ %"},
        });
    }
};

TEST_F(L10nTest, TextOfAKeyOrTheKeyItself)
{
    EXPECT_EQ(L10n::text("plain"), "Plain text");
    EXPECT_EQ(L10n::text("error.not_in_table"), "error.not_in_table");
}

TEST_F(L10nTest, FormatSubstitutesPlaceholdersItself)
{
    EXPECT_EQ(L10n::format("one", "/Applications"), "Path: /Applications.");
    EXPECT_EQ(L10n::format("two", std::string("a"), "b"), "a then b, 100%");
    // Positions count from 1, so the second argument comes out first.
    EXPECT_EQ(L10n::format("positional", "first", "second"), "second before first");
    // printf conversions in a table text stay text; only "%@" takes arguments.
    EXPECT_EQ(L10n::format("printf", "arg"), "%s %d %n %x arg %");
    // Too few arguments leave the placeholder empty rather than reading garbage.
    EXPECT_EQ(L10n::format("two", "only"), "only then , 100%");
}

TEST_F(L10nTest, ArgumentsAreInsertedLiterally)
{
    // Inserted text is not scanned again: placeholders and percent signs inside an argument come
    // out unchanged.
    const std::string toolOutput = "%@ %s %n %% %1$@ \n\xC3\xA9";
    EXPECT_EQ(L10n::format("one", toolOutput), "Path: " + toolOutput + ".");
}

TEST_F(L10nTest, AMissingKeyFormatsToTheKeyWithoutItsArguments)
{
    // The key itself serves as the format and has no placeholder, so the argument has nowhere to
    // go.
    EXPECT_EQ(L10n::format("error.not_in_table", "dropped"), "error.not_in_table");
}

}  // namespace
