#pragma once

#include <filesystem>
#include <vector>

#include "common/bundle_seal.h"

namespace qbtools {

// Every item of the bundle at `bundle` as a seal entry, sorted by path, the
// bundle itself (".") included and Contents/_CodeSignature left out. No
// symbolic link is followed. One thread per core (the caller's among them)
// lists directories and hashes files as it finds them; what is computed does
// not depend on which thread reads what. Throws ToolError on an item that is
// not a directory, file or link, or that cannot be read (the first by path
// when there are several).
std::vector<SealEntry> walkBundle(const std::filesystem::path& bundle);

}  // namespace qbtools
