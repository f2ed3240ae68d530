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

// A long CFBundleName of 120 units with no zero byte, but for a zero unit or
// the zero byte pair of U+3000 then "A" (30 00 00 41) at unit `at`. The NUL
// check indexes the document's zero units in blocks of 64 bytes, one index
// for each alignment, so the rows place the name's units at an even and at an
// odd byte and the zero in the first block, across or at its end, and blocks
// later.
struct LongName {
    std::size_t start;  // where the units start within a block of 64 bytes
    std::size_t at;
    bool nul;  // else U+3000 then "A": no NUL, read in full
};
std::vector<LongName> longNames();
std::string describe(const LongName& name);

// binaryInfoPlist(layout, NulIn::Nowhere) with `name` as CFBundleName's value.
std::string binaryInfoPlist(const BinaryLayout& layout, const LongName& name);
// Its strings, when the name holds no NUL.
std::map<std::string, std::string> binaryInfoPlistStrings(const LongName& name);

}  // namespace qb::test
