#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace qb::test {

// Makes a fresh bundle under HOME the main bundle, with an English
// "Localizable" table holding `texts`; returns its path.
std::filesystem::path useFixtureMainBundle(const std::map<std::string, std::string>& texts);

}  // namespace qb::test
