/*
 * Picks one localized table for a list of languages, loads it into a map and answers lookups from
 * there. preferredLanguages() derives such a list from the environment, the most specific name
 * first. load() settles on a single file, so a key absent from it is not sought in another
 * language's table.
 */
#include "platform/strings_table.h"

#include <cctype>
#include <cstdlib>

#include "platform/property_list.h"

namespace platform {

StringsTable StringsTable::load(const std::filesystem::path& resources, std::string_view table,
                                const std::vector<std::string>& languages)
{
    std::vector<std::string> candidates = languages;
    // Added last, so English is also tried when the list is empty.
    candidates.emplace_back("en");
    for (const auto& language : candidates) {
        const auto file = resources / (language + ".lproj") / (std::string(table) + ".strings");
        std::error_code error;
        // With the error_code overload a missing or unreachable file is simply false, and the next
        // language is tried.
        if (std::filesystem::is_regular_file(file, error)) return read(file);
    }
    return {};
}

StringsTable StringsTable::read(const std::filesystem::path& file)
{
    StringsTable result;
    for (auto& [key, text] : PropertyList::readDictionary(file).stringEntries())
        result.texts_.emplace(key, text);
    return result;
}

std::optional<std::string> StringsTable::lookup(std::string_view key) const
{
    auto it = texts_.find(key);
    if (it == texts_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> StringsTable::preferredLanguages()
{
    std::string locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* value = std::getenv(name); value && *value) {
            locale = value;
            break;
        }
    }
    // language[_territory][.codeset][@modifier]
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX") return {};
    // Only plain letters, digits and "_": the name becomes a path component.
    for (char c : locale) {
        // The cast is needed because isalnum is undefined for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return {};
    }
    std::vector<std::string> languages{locale};
    // "de_DE" adds "de" as the broader choice; a name starting with "_" has no language part to
    // add.
    if (auto underscore = locale.find('_'); underscore != std::string::npos && underscore > 0)
        languages.push_back(locale.substr(0, underscore));
    return languages;
}

}  // namespace platform
