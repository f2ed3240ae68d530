#pragma once

// An Info.plist in the binary form, laid out in each way the property-list
// tests try, with a NUL in a key, in a string or nowhere.

#include <map>
#include <string>
#include <vector>

#include "support/binary_property_list.h"

namespace qb::test {

enum class NulIn { Nowhere, Key, Value };

// Every count width the cases use (1 to 32 bytes) and every offset and
// reference size from 1 to 16.
std::vector<BinaryLayout> binaryInfoPlistLayouts();

// "offsets 3, references 14, counts 32", for failure messages.
std::string describe(const BinaryLayout& layout);

// CFBundleIdentifier, CFBundleExecutable and CFBundleName, the last key and
// its string in UTF-16; the NUL goes into that key or string.
std::string binaryInfoPlist(const BinaryLayout& layout, NulIn nul);

// The strings of binaryInfoPlist(layout, NulIn::Nowhere).
std::map<std::string, std::string> binaryInfoPlistStrings();

}  // namespace qb::test
