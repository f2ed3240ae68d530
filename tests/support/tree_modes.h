#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>

namespace qb::test {

// Each entry's permission bits below `root` (links left out), by its relative path.
std::map<std::string, mode_t> modesBelow(const std::filesystem::path& root);

}  // namespace qb::test
