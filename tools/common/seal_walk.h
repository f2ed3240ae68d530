#pragma once

#include <filesystem>
#include <vector>

#include "common/bundle_seal.h"

namespace qbtools {

// Both walks below read the bundle at `bundle` without following any symbolic
// link and leave Contents/_CodeSignature out. One thread per core (the
// caller's among them) lists folders and hashes files as it finds them; what
// is found does not depend on which thread reads what. A tree of any depth
// takes a bounded number of descriptors and no recursion. Both throw ToolError
// on an item that is not a directory, file or link, or that cannot be read
// (the first by path when there are several).

// Every item as a seal entry, sorted by path, the bundle itself (".")
// included.
std::vector<SealEntry> walkBundle(const std::filesystem::path& bundle);

// How the bundle differs from `sealed`, deciding from the seal first: only
// when the names and kinds of the items of every sealed folder are what the
// seal lists are any files read and hashed, and then only sealed ones. An
// item the seal does not list is reported and never entered or read. Only the
// first of each kind of difference are kept, as SealDifference says, so a
// bundle with millions of them takes no more memory.
SealDifference compareWithSeal(const std::filesystem::path& bundle, const BundleSeal& sealed);

}  // namespace qbtools
