#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace qb::test {

// Info.plist fragments for writeBundle: one key with its value, XML-escaped.
std::string plistString(std::string_view key, std::string_view value);
std::string plistInteger(std::string_view key, long long value);
// `entries` is a sequence of fragments, written inside the dictionary.
std::string plistDictionary(std::string_view key, std::string_view entries);

// Lays out an app bundle directory: Contents/Info.plist holding the given
// dictionary entries (replacing an earlier one) and Contents/MacOS.
void writeBundle(const std::filesystem::path& bundle, std::string_view infoEntries);

// Writes a file in one go, creating its directory.
void writeFile(const std::filesystem::path& file, std::string_view contents);

}  // namespace qb::test
