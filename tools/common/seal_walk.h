#pragma once

#include <filesystem>
#include <vector>

#include "common/bundle_seal.h"

namespace qbtools {

// Every item of the bundle at `bundle` as a seal entry, sorted by path, the
// bundle itself (".") included and Contents/_CodeSignature left out. No
// symbolic link is followed. Directories are listed on the calling thread
// while the files found are hashed on one thread per core; what is computed
// does not depend on which thread hashes what. Throws ToolError on an item
// that is not a directory, file or link, or that cannot be read.
std::vector<SealEntry> walkBundle(const std::filesystem::path& bundle);

}  // namespace qbtools
