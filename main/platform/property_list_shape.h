#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

// What libplist 2.2 would build from a document, measured without building
// it, in time linear in the document's size and with no recursion. Counting
// stops once a bound of PropertyListBounds is passed, so past it the figures
// are lower limits. A document libplist refuses part-way counts what it would
// build before refusing.
struct PropertyListShape {
    std::uint64_t depth = 0;      // nodes on the longest path from the root
    std::uint64_t nodes = 0;      // nodes, a shared binary object each time it is reached
    std::uint64_t textBytes = 0;  // bytes of strings and data copied into those nodes
    std::uint64_t xmlSteps = 0;   // the XML reader's work beyond one pass
    bool cycle = false;           // a binary object reaches itself, which libplist refuses
    bool nulText = false;         // a NUL character in text libplist reads (see property_list_nul_text.h)

    bool withinBounds() const;
};

PropertyListShape measurePropertyList(std::string_view bytes);

// Whether libplist may be given these bytes: not empty, within the size
// bound, no NUL character in the text it reads, and a tree within the bounds.
bool propertyListIsSafeToParse(std::string_view bytes);

}  // namespace platform
