#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// A localized strings table: an XML (or binary) property list dictionary of
// key to text, stored as <Resources>/<language>.lproj/<table>.strings.
class StringsTable {
public:
    StringsTable() = default;

    // The table in the first of `languages` that has one, else the "en" one,
    // else an empty table.
    static StringsTable load(const std::filesystem::path& resources, std::string_view table,
                             const std::vector<std::string>& languages);
    static StringsTable read(const std::filesystem::path& file);

    std::optional<std::string> lookup(std::string_view key) const;
    bool empty() const { return texts_.empty(); }

    // The user's languages from the locale (LC_ALL, LC_MESSAGES, LANG, the
    // first that is set): "de_DE.UTF-8" gives {"de_DE", "de"}; "C", "POSIX"
    // or nothing gives {}.
    static std::vector<std::string> preferredLanguages();

private:
    std::map<std::string, std::string, std::less<>> texts_;
};

}  // namespace platform
