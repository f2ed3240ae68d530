/*
 * Checks which languages the locale variables ask for and which strings table is then loaded. The
 * first part changes the process environment under a fixture that puts it back; the second writes
 * small tables into .lproj folders and passes the languages in directly.
 */
#include "platform/strings_table.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// The text goes into the XML as it is, so the caller escapes it: "&amp;" in the argument reads
// back as "&".
void writeTable(const fs::path& resources, const std::string& language, const std::string& text)
{
    fs::create_directories(resources / (language + ".lproj"));
    // The stream is a temporary, so the file is closed by the end of this statement and complete
    // before a test loads it.
    std::ofstream(resources / (language + ".lproj/Localizable.strings"))
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
        << "<key>greeting</key><string>" << text
        << "</string><key>number</key><integer>3</integer></dict></plist>";
}

class LocaleEnvironment : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
            const char* value = std::getenv(name);
            // An unset variable is saved as nullopt, apart from an empty one, so TearDown() can
            // unset it again. The value is copied before unsetenv() can invalidate the pointer.
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
    }
    void TearDown() override
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(LocaleEnvironment, LanguagesComeFromTheFirstLocaleVariableSet)
{
    EXPECT_TRUE(platform::StringsTable::preferredLanguages().empty());
    // The variables are set from weakest to strongest, each overriding the one before.
    // "de_DE.UTF-8" loses its encoding and gives the regional form first, then the bare language.
    setenv("LANG", "de_DE.UTF-8", 1);
    EXPECT_EQ(platform::StringsTable::preferredLanguages(), (std::vector<std::string>{"de_DE", "de"}));
    setenv("LC_MESSAGES", "fr", 1);
    EXPECT_EQ(platform::StringsTable::preferredLanguages(), (std::vector<std::string>{"fr"}));
    // C names no language. LC_MESSAGES still says "fr" here, but LC_ALL decides even when it
    // yields nothing.
    setenv("LC_ALL", "C.UTF-8", 1);
    EXPECT_TRUE(platform::StringsTable::preferredLanguages().empty());
    // A language becomes part of a folder name, so a value with path separators is not taken as
    // one.
    setenv("LC_ALL", "../../x", 1);
    EXPECT_TRUE(platform::StringsTable::preferredLanguages().empty());
}

TEST(StringsTable, PicksTheUsersLanguageElseEnglish)
{
    const fs::path resources = fs::path(std::getenv("HOME")) / "StringsTableResources";
    writeTable(resources, "en", "Hello");
    writeTable(resources, "de", "Hallo &amp; willkommen");

    // There is no de_AT table, so the next language in the list is used.
    auto german = platform::StringsTable::load(resources, "Localizable", {"de_AT", "de"});
    EXPECT_EQ(german.lookup("greeting"), "Hallo & willkommen");
    // English is used although the list doesn't ask for it.
    auto fallback = platform::StringsTable::load(resources, "Localizable", {"ja"});
    EXPECT_EQ(fallback.lookup("greeting"), "Hello");
    EXPECT_FALSE(fallback.lookup("number").has_value());  // not a string
    EXPECT_FALSE(fallback.lookup("absent").has_value());
    EXPECT_TRUE(platform::StringsTable::load(resources, "Other", {}).empty());
}

}  // namespace
